#include "intern/rpcclient/frame.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "intern/rpcclient/json-text.h"

namespace lumarest::rpcclient {

using common::Error;
using common::ErrorKind;

namespace {

// Reads exactly n bytes; got tells how many arrived before a failure or the end of the stream.
common::Status ReadFull(platform::PipeConn& conn, char* buf, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    auto r = conn.Read(buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) return Error("unexpected end of stream", ErrorKind::kClosed);
    got += *r;
  }
  return {};
}

// Finds the top-level "id" of a request without building a tree: the parser walks any depth with
// a flat stack, and this handler keeps nothing but the level it is on.
class EnvelopeScan final : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::int64_t> id;

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t v) override { return Scalar(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return Scalar();
    return Scalar(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& k) override {
    idNext_ = depth_ == 1 && k == "id";
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Scalar(std::optional<std::int64_t> v = std::nullopt) {
    if (idNext_ && depth_ == 1) id = v;
    idNext_ = false;
    return true;
  }
  bool Open() {
    Scalar();
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool idNext_ = false;
};

common::Error Refuse(std::string_view body, const common::Error& why, std::optional<RefusedFrame>* refused) {
  if (refused) {
    EnvelopeScan scan;
    (void)Json::sax_parse(body.begin(), body.end(), &scan);
    *refused = RefusedFrame{scan.id};
  }
  return Error("message refused: " + why.Message(), ErrorKind::kInvalid);
}

common::Result<Json> ParseBody(std::string_view body, const common::JsonLimits& limits,
                               std::optional<RefusedFrame>* refused) {
  auto j = common::ParseJson(body, limits);
  if (j) return std::move(*j);
  return Refuse(body, j.error(), refused);
}

constexpr common::JsonLimits kRequestLimits{.maxBytes = kMaxFrameBytes, .maxValues = kMaxRequestValues};

}  // namespace

common::Result<Json> ParseFrameBody(std::string_view body, std::optional<RefusedFrame>* refused) {
  return ParseBody(body, {.maxBytes = kMaxFrameBytes}, refused);
}

common::Status WriteFrame(platform::PipeConn& conn, const Json& frame) {
  // Texts that are not UTF-8 cannot be JSON; they are sent with replacement characters.
  std::string body = frame.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (body.size() > kMaxFrameBytes) return Error("message too large", ErrorKind::kInvalid);
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out += body;
  return conn.Write(out.data(), out.size());
}

namespace {

void BeginFrame(std::string& out) { out.assign(4, '\0'); }

// Frames are built in a buffer the thread keeps: memory the process just got costs a page fault
// per page, which is most of the price of a large answer. Past this size it is given back.
constexpr std::size_t kKeptBuffer = 4u << 20;

std::string& ThreadBuffer() {
  thread_local std::string buffer;
  return buffer;
}

void ReleaseIfLarge(std::string& buffer) {
  if (buffer.capacity() > kKeptBuffer) std::string().swap(buffer);
}

common::Status SendFrame(platform::PipeConn& conn, std::string& out) {
  const std::size_t n = out.size() - 4;
  if (n > kMaxFrameBytes) return Error("message too large", ErrorKind::kInvalid);
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return conn.Write(out.data(), out.size());
}

}  // namespace

common::Status WriteRequest(platform::PipeConn& conn, std::int64_t id, const std::string& method, const Map& args,
                            Secrets secrets) {
  std::string& out = ThreadBuffer();
  BeginFrame(out);
  out += "{\"args\":";
  common::Status st = AppendMap(out, args, secrets);
  if (st.ok()) {
    out += ",\"id\":";
    jsontext::AppendInteger(out, id);
    out += ",\"method\":";
    jsontext::AppendString(out, method);
    out += '}';
    st = SendFrame(conn, out);
  }
  ReleaseIfLarge(out);
  return st;
}

common::Status WriteAnswer(platform::PipeConn& conn, std::int64_t id, const std::string& method,
                           const common::Result<Map>& reply) {
  std::string& out = ThreadBuffer();
  BeginFrame(out);
  std::optional<Error> failure;
  if (reply.ok()) {
    out += "{\"id\":";
    jsontext::AppendInteger(out, id);
    out += ",\"reply\":";
    if (auto st = AppendMap(out, reply.value()); st.ok()) {
      out += '}';
      auto sent = SendFrame(conn, out);
      ReleaseIfLarge(out);
      return sent;
    } else {
      failure = st.error().Wrap("cannot encode reply of " + method);
    }
    BeginFrame(out);
  } else {
    failure = reply.error();
  }
  out += "{\"error\":";
  jsontext::AppendString(out, failure->Message());
  out += ",\"id\":";
  jsontext::AppendInteger(out, id);
  out += '}';
  auto sent = SendFrame(conn, out);
  ReleaseIfLarge(out);
  return sent;
}

common::Result<std::string> ReadFrameText(platform::PipeConn& conn) {
  std::string body;
  if (auto st = ReadFrameText(conn, body); !st.ok()) return st.error();
  return body;
}

common::Result<std::size_t> ReadFrameLength(platform::PipeConn& conn, std::size_t limit) {
  unsigned char head[4];
  std::size_t got = 0;
  if (auto st = ReadFull(conn, reinterpret_cast<char*>(head), 4, got); !st.ok()) {
    if (got == 0 && st.error().Is(ErrorKind::kClosed)) return Error("end of stream", ErrorKind::kClosed);
    return st.error();
  }
  std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) |
                    std::uint32_t{head[3]};
  if (n > std::min(limit, kMaxFrameBytes)) return Error("message too large", ErrorKind::kInvalid);
  return static_cast<std::size_t>(n);
}

common::Status ReadFrameBody(platform::PipeConn& conn, std::size_t n, std::string& body) {
  std::size_t got = 0;
  body.resize(n);
  return ReadFull(conn, body.data(), n, got);
}

common::Status ReadFrameText(platform::PipeConn& conn, std::string& body) {
  auto n = ReadFrameLength(conn);
  if (!n) return n.error();
  return ReadFrameBody(conn, *n, body);
}

common::Result<Map> ReadAnswer(platform::PipeConn& conn, std::int64_t id, ReadCache* cache) {
  std::string& body = ThreadBuffer();
  common::Result<Map> answer = Error("no answer");
  if (auto st = ReadFrameText(conn, body); !st.ok()) {
    answer = st.error();
  } else {
    answer = DecodeAnswer(body, id, cache);
  }
  ReleaseIfLarge(body);
  return answer;
}

namespace {

// The envelope read without a tree; false on anything the tree reading must decide.
bool FastRequest(std::string_view body, Request& req) {
  common::JsonReader r(body, kRequestLimits);
  if (!r.EnterObject()) return false;
  bool haveId = false, haveMethod = false, haveArgs = false;
  std::string_view key;
  while (r.NextMember(key)) {
    if (key == "id") {
      common::JsonReader::Number n;
      if (haveId || !r.ReadNumber(n)) return false;
      if (n.kind == common::JsonReader::Number::Kind::kInteger) {
        req.id = n.i;
      } else if (n.kind == common::JsonReader::Number::Kind::kUnsigned &&
                 n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        req.id = static_cast<std::int64_t>(n.u);
      } else {
        return false;
      }
      haveId = true;
    } else if (key == "method") {
      if (haveMethod || !r.ReadString(req.method)) return false;
      haveMethod = true;
    } else if (key == "args") {
      if (haveArgs) return false;
      haveArgs = true;
      req.args.emplace();
      if (r.Peek() == common::JsonReader::Token::kNull) {
        if (!r.ReadNull()) return false;
      } else if (!ReadMap(r, *req.args)) {
        return false;
      }
    } else if (!r.SkipValue()) {
      return false;
    }
  }
  if (!r.ok() || !r.AtEnd() || !haveId) return false;
  if (!haveArgs) req.args.emplace();
  return true;
}

}  // namespace

common::Result<Request> DecodeRequest(std::string_view body, std::optional<RefusedFrame>* refused) {
  // Counted on the bytes first: a request of too many values builds no part of its tree.
  if (auto st = common::CheckJsonBounds(body, kRequestLimits); !st.ok()) return Refuse(body, st.error(), refused);
  Request req;
  if (FastRequest(body, req)) return req;
  auto frame = ParseBody(body, kRequestLimits, refused);
  if (!frame) return frame.error();
  const Json& f = *frame;
  if (!f.is_object() || !f.contains("id") || !f["id"].is_number_integer())
    return Error("malformed request", ErrorKind::kInvalid);
  Request tree;
  tree.id = f["id"].get<std::int64_t>();
  tree.method = f.contains("method") && f["method"].is_string() ? f["method"].get<std::string>() : "";
  tree.argsTree = f.contains("args") ? f["args"] : Json();
  return tree;
}

common::Result<Map> DecodeAnswer(std::string_view body, std::int64_t id, ReadCache* cache) {
  {
    common::JsonReader r(body, {.maxBytes = kMaxFrameBytes});
    bool haveId = false, haveReply = false, haveError = false, idMatches = false;
    std::string error;
    Map reply;
    bool fast = r.EnterObject();
    std::string_view key;
    while (fast && r.NextMember(key)) {
      if (key == "id") {
        common::JsonReader::Number n;
        fast = !haveId && r.ReadNumber(n);
        idMatches = (n.kind == common::JsonReader::Number::Kind::kInteger && n.i == id) ||
                    (n.kind == common::JsonReader::Number::Kind::kUnsigned && id >= 0 &&
                     n.u == static_cast<std::uint64_t>(id));
        haveId = true;
      } else if (key == "error") {
        fast = !haveError && r.ReadString(error);
        haveError = true;
      } else if (key == "reply") {
        fast = !haveReply && ReadMap(r, reply, cache);
        haveReply = true;
      } else {
        fast = r.SkipValue();
      }
    }
    if (fast && r.ok() && r.AtEnd() && haveId && idMatches) {
      if (haveError) return Error(error);
      if (haveReply) return reply;
    }
  }
  auto frame = ParseFrameBody(body);
  if (!frame) return frame.error();
  const Json& f = *frame;
  if (!f.is_object() || !f.contains("id") || f["id"] != id) return Error("answer does not match the request");
  if (auto it = f.find("error"); it != f.end()) {
    if (!it->is_string()) return Error("malformed error answer");
    return Error(it->get<std::string>());
  }
  auto it = f.find("reply");
  if (it == f.end()) return Error("answer holds neither a reply nor an error");
  return DecodeMap(*it);
}

common::Result<Json> ReadFrame(platform::PipeConn& conn, std::optional<RefusedFrame>* refused) {
  unsigned char head[4];
  std::size_t got = 0;
  if (auto st = ReadFull(conn, reinterpret_cast<char*>(head), 4, got); !st.ok()) {
    if (got == 0 && st.error().Is(ErrorKind::kClosed)) return Error("end of stream", ErrorKind::kClosed);
    return st.error();
  }
  std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) |
                    std::uint32_t{head[3]};
  if (n > kMaxFrameBytes) return Error("message too large", ErrorKind::kInvalid);
  std::string body(n, '\0');
  if (auto st = ReadFull(conn, body.data(), n, got); !st.ok()) return st.error();
  return ParseFrameBody(body, refused);
}

}  // namespace lumarest::rpcclient
