// An HTTP/1.x request head and body parsed with the server's limits, then routed by path.
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/httpserver/connection.h"
#include "core/common/httpserver/httpserver.h"

// Parses the input as one HTTP request under the default limits of the server's options, then runs
// the path helpers on the parsed target and on the raw bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  core::httpserver::Options options;
  parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderSize));
  parser.body_limit(options.maxBodySize);
  // Without eager, put would stop after the header and leave the body unparsed.
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  // A body error in ec still leaves a finished head to route.
  if (parser.is_header_done()) {
    std::string path = core::httpserver::PathOfTarget(std::string(parser.get().target()));
    (void)core::httpserver::FirstSegment(path);
  }
  std::string raw(reinterpret_cast<const char*>(data), size);
  (void)core::httpserver::FirstSegment(core::httpserver::PathOfTarget(raw));
  return 0;
}
