#pragma once
// The handler table the backend's own server dispatches: the same registration calls and the
// same order of steps as the HTTP library's server (guards before routing, the first route
// whose method and whole path match, error pages for bare failures, headers added after), so
// handlers written for that library run unchanged on the event loop.
#include <exception>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>

#include "server/answer_writer.hpp"

namespace tarn::backend {

class HttpRoutes {
 public:
  using Handler = httplib::Server::Handler;
  using HandlerResponse = httplib::Server::HandlerResponse;
  using Hook = std::function<HandlerResponse(const httplib::Request&, httplib::Response&)>;

  // `method` is upper case ("GET", "POST", ...); HEAD is served by the GET routes.
  HttpRoutes& add(const std::string& method, const std::string& pattern, Handler h, bool slow = false);
  // A route whose handler answers later through an AnswerWriter (see answer_writer.hpp); it
  // runs on the event loop itself, so it must never block.
  HttpRoutes& add_async(const std::string& method, const std::string& pattern, AsyncHandler h);
  HttpRoutes& Get(const std::string& pattern, Handler h) { return add("GET", pattern, std::move(h)); }
  HttpRoutes& Post(const std::string& pattern, Handler h) { return add("POST", pattern, std::move(h)); }
  HttpRoutes& Put(const std::string& pattern, Handler h) { return add("PUT", pattern, std::move(h)); }
  HttpRoutes& Patch(const std::string& pattern, Handler h) { return add("PATCH", pattern, std::move(h)); }
  HttpRoutes& Delete(const std::string& pattern, Handler h) { return add("DELETE", pattern, std::move(h)); }

  void set_pre_routing_handler(Hook h) { pre_ = std::move(h); }
  void set_post_routing_handler(Handler h) { post_ = std::move(h); }
  void set_error_handler(httplib::Server::HandlerWithResponse h) { error_ = std::move(h); }
  void set_exception_handler(httplib::Server::ExceptionHandler h) { exception_ = std::move(h); }
  // Accepted for the library's interface; the event server always sets TCP_NODELAY.
  void set_tcp_nodelay(bool) {}

  // True when the route that would serve this request was added as slow (it waits on the
  // network for long), so the server runs it apart from the prompt ones.
  bool is_slow(const std::string& method, const std::string& path) const;
  bool has_slow_routes() const { return any_slow_; }
  bool has_async_routes() const { return any_async_; }

  // Runs every step for one request and leaves the answer in `res` (status, headers, body or
  // content provider), with the connection headers the library would add.
  // When the matching route was added with add_async, `*async` is set to its handler and the
  // answer is left to it (finish_deferred() then completes its head); without `async` such a
  // route answers 500.
  void dispatch(httplib::Request& req, httplib::Response& res, bool close_connection,
                const AsyncHandler** async = nullptr) const;
  // What the exception handler makes of a route's exception (status already set).
  void handle_exception(const httplib::Request& req, httplib::Response& res, std::exception_ptr e) const {
    if (exception_) exception_(req, res, e);
  }
  // The steps after the handler, for an answer an async route produces.
  void finish_deferred(const httplib::Request& req, httplib::Response& res, bool close_connection) const {
    finish(req, res, close_connection);
  }
  // For a request whose body will not be read: the guards answer it if they refuse it, else
  // `status`; no route runs. The connection is to be closed after the answer.
  void refuse_unread(httplib::Request& req, httplib::Response& res, int status) const;

 private:
  void finish(const httplib::Request& req, httplib::Response& res, bool close_connection) const;
  struct Route {
    std::string method;
    std::regex re;
    Handler handler;
    AsyncHandler async;
    bool slow = false;
  };

  std::vector<Route> routes_;
  bool any_slow_ = false;
  bool any_async_ = false;
  Hook pre_;
  Handler post_;
  httplib::Server::HandlerWithResponse error_;
  httplib::Server::ExceptionHandler exception_;
};

}  // namespace tarn::backend
