// Boost.Asio's SSL non-template functions, compiled once (see core/common/asio/asio.cc).
#include <boost/asio/ssl/impl/src.hpp>
