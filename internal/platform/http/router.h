// Routing by method and path: exact paths, "/" as the catch-all, GET patterns also answering
// HEAD, 405 with an "Allow" header when only the method is wrong, and 307 redirects of paths
// that are not in clean form.
//
//   platform::http::Router r;
//   r.Handle("GET", "/", page);
//   r.Handle("POST", "/api/end", end);
//   auto res = co_await r.Route(req);
#pragma once

#include <string>
#include <vector>

#include "internal/platform/http/server.h"

namespace platform::http {

// The standard error answer: status, text/plain, nosniff, text + "\n".
ServerResponse ErrorAnswer(int status, std::string_view text);

// A 200 answer with a text body labelled "text/plain; charset=utf-8".
ServerResponse TextAnswer(std::string body);

class Router {
 public:
  void Handle(std::string method, std::string path, Handler h);
  Task<ServerResponse> Route(const ServerRequest& req) const;

 private:
  struct Route_ {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route_> routes_;
};

}  // namespace platform::http
