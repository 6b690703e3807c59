// Boost.Asio's non-template functions (the scheduler, the reactor, error categories,
// socket operations...), compiled once for the whole project: every target is built
// with BOOST_ASIO_SEPARATE_COMPILATION and links this library, so no unit compiles
// them again. The SSL part is in core/component/ca/asio_ssl.cc.
#include <boost/asio/impl/src.hpp>
