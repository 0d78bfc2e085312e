#pragma once
// The backend's one route table: every endpoint, the guards that run before any of them, and
// the steps every answer passes after its handler (error pages, connection and answer
// headers). A route matches by method and whole path (an ECMAScript regex), the first in
// registration order; HEAD is served by the GET routes. Handlers see only http/message.hpp:
// whichever server reads the socket runs the steps below in this order.
#include <exception>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer_writer.hpp"
#include "http/message.hpp"

namespace tarn::backend {

using RouteHandler = std::function<void(const Request&, Response&)>;

class RouteTable {
 public:
  enum class Lane {
    prompt,  // answered by a worker of the pages and the shell
    // Waits on the network for long (a model, a messaging service, a provider's API): run on
    // workers of its own, so it never delays the pages and the shell.
    slow,
    // Answers through an AnswerWriter on the connection's own loop, without a thread; its
    // handler must never block.
    async,
  };
  struct Entry {
    std::string method;
    std::string pattern;
    std::regex re;
    std::string prefix;  // every path the pattern matches starts with this
    // Patterns of two common shapes are matched without the regex: a plain path, and a plain
    // path followed by "(/.*)?" (the path, or anything below it, as the one group).
    enum class Shape { regex, literal, subtree } shape = Shape::regex;
    RouteHandler handler;
    AsyncHandler async;
    Lane lane = Lane::prompt;
  };

  void add(std::string method, std::string pattern, RouteHandler handler, bool slow = false);
  void add_async(std::string method, std::string pattern, AsyncHandler handler);
  void get(std::string pattern, RouteHandler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, RouteHandler h) { add("POST", std::move(pattern), std::move(h)); }
  void put(std::string pattern, RouteHandler h) { add("PUT", std::move(pattern), std::move(h)); }
  void patch(std::string pattern, RouteHandler h) { add("PATCH", std::move(pattern), std::move(h)); }
  void del(std::string pattern, RouteHandler h) { add("DELETE", std::move(pattern), std::move(h)); }
  void slow_get(std::string pattern, RouteHandler h) { add("GET", std::move(pattern), std::move(h), true); }
  void slow_post(std::string pattern, RouteHandler h) { add("POST", std::move(pattern), std::move(h), true); }

  // Runs before any route, with the request as read. Returning true answers the request with
  // `res` (a refusal, or a preflight's 204) and no route runs. It may set the request's mode.
  using Guard = std::function<bool(Request&, Response&)>;
  void set_guard(Guard g) { guard_ = std::move(g); }
  // Headers every answer carries, added last.
  void set_answer_headers(std::function<void(const Request&, Response&)> f) { answer_headers_ = std::move(f); }
  // Fills the body of a refusal that has none (status 400 and up, not relayed).
  void set_error_page(std::function<void(Response&)> f) { error_page_ = std::move(f); }
  // What a handler's exception becomes (the answer is reset to a bare 500 before it runs).
  void set_exception_handler(std::function<void(const Request&, Response&, std::exception_ptr)> f) {
    exception_ = std::move(f);
  }

  // The first entry whose method and whole path match; its groups go to `captures`.
  const Entry* match(std::string_view method, const std::string& path, std::vector<std::string>& captures) const;
  // The same for a request: its method and path, its groups into `captures` and `matches`.
  const Entry* match(Request& req) const;
  // True when some entry matches the path, whatever its method.
  bool path_known(const std::string& path) const;
  const std::vector<Entry>& entries() const { return entries_; }

  // The server's steps, in this order.
  // The guards, then the route (its groups put into the request); nullptr when the answer is
  // complete in `res` already (refused, or no route: 404).
  const Entry* admit(Request& req, Response& res) const;
  // Runs a route's handler; an exception becomes the exception handler's answer.
  void run(const Entry& route, const Request& req, Response& res) const;
  void fail(const Request& req, Response& res, std::exception_ptr e) const;
  // After the handler: the error page, the connection headers and the answer headers. True
  // when the connection ends after this answer: `close` (the client asked for it, or cannot
  // keep it), or the answer says so ("Connection: close", as the guards' refusals do).
  bool finish(const Request& req, Response& res, bool close) const;
  // A request whose body will not be read (larger than allowed): the guards' refusal if they
  // refuse it, else `status`. The connection is closed after the answer.
  void refuse_unread(Request& req, Response& res, int status) const;

 private:
  std::vector<Entry> entries_;
  Guard guard_;
  std::function<void(const Request&, Response&)> answer_headers_;
  std::function<void(Response&)> error_page_;
  std::function<void(const Request&, Response&, std::exception_ptr)> exception_;
};

}  // namespace tarn::backend
