#include "ambrel/mesh/stltool.hpp"

#include "ambrel/base/files.hpp"
#include "ambrel/base/utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <numbers>
#include <system_error>

#include <sys/mman.h>

namespace ambrel {

namespace {

// Files are read in blocks of this size; the ASCII parser carries partial lines across them.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;
// ASCII or binary is decided on characters 2 to 300 of the cleaned text.
constexpr std::size_t kDecisionEnd = 300;
// Facets converted per block when reading binary entries.
constexpr std::size_t kBinaryBlockFacets = 16384;
// Without a known file size, the facet list grows with the data rather than with the count.
constexpr std::size_t kUnknownSizeReserve = 65536;
// Facets reserved ahead for an ASCII file: its size over a short facet's text, and at most
// this many (beyond, the list grows as it fills).
constexpr std::uint64_t kAsciiBytesPerFacetGuess = 128;
constexpr std::uint64_t kAsciiReserveLimit = std::uint64_t{16} << 20;
// Characters of a bad word quoted in an error message.
constexpr std::size_t kQuotedWordLimit = 40;
// ASCII output is handed to the file or stream in pieces of about this size.
constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

template <typename... Args>
std::string message(const char* translated_format, Args&&... args) {
  return fmt::format(fmt::runtime(translated_format), std::forward<Args>(args)...);
}

// White space as the ASCII lines are stripped and split: blank, \t \n \v \f \r and the
// separators 0x1c-0x1f.
constexpr std::array<bool, 256> kSpaceTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
  return t;
}();
inline bool is_space(char ch) { return kSpaceTable[static_cast<unsigned char>(ch)]; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Walks the words of a line separated by white space.
class Words {
 public:
  explicit Words(std::string_view s) : rest_(s) {}
  bool next(std::string_view& word) {
    while (!rest_.empty() && is_space(rest_.front())) rest_.remove_prefix(1);
    if (rest_.empty()) return false;
    std::size_t n = 0;
    while (n < rest_.size() && !is_space(rest_[n])) ++n;
    word = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
};

// A complete decimal number, locale-free; a leading '+' is accepted as in "+1.5".
bool parse_number(std::string_view w, double& out) {
  if (!w.empty() && w.front() == '+') {
    w.remove_prefix(1);
    if (w.empty() || w.front() == '+' || w.front() == '-') return false;
  }
  if (w.empty()) return false;
  auto res = std::from_chars(w.data(), w.data() + w.size(), out);
  return res.ec == std::errc() && res.ptr == w.data() + w.size();
}

// ---- byte sources: a file read in blocks, or memory ----

class Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes; returns 0 only at the end.
  virtual std::size_t read(char* dst, std::size_t n) = 0;
  // Bytes left to read, when known.
  virtual std::optional<std::uint64_t> remaining() const = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::size_t read(char* dst, std::size_t n) override {
    n = std::min(n, data_.size() - pos_);
    if (n) std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::optional<std::uint64_t> remaining() const override { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A regular file of at most kMaxStlFileBytes: a named pipe, a device or an endless file is
// refused (base/files.hpp), and so is reading past the limit should the file grow meanwhile.
class FileSource final : public Source {
 public:
  explicit FileSource(const std::string& path) : file_(open(path)) {}

  std::size_t read(char* dst, std::size_t n) override {
    FileProblem why;
    std::optional<std::size_t> got = file_.read(dst, n, why);
    if (!got) throw StlError(problem_text(why));
    pos_ += *got;
    return *got;
  }
  // From the size seen at opening; a file that shrinks meanwhile still ends where read()
  // says it ends.
  std::optional<std::uint64_t> remaining() const override { return file_.size() > pos_ ? file_.size() - pos_ : 0; }

 private:
  static std::string problem_text(const FileProblem& why) {
    if (why.fault == FileFault::cannot_open) return message(TR("cannot open the file: {}"), why.message);
    if (why.fault == FileFault::cannot_read) return message(TR("cannot read the file: {}"), why.message);
    return why.message;
  }
  static InputFile open(const std::string& path) {
    FileProblem why;
    std::optional<InputFile> file = InputFile::open(path, kMaxStlFileBytes, why);
    if (!file) throw StlError(problem_text(why));
    return std::move(*file);
  }

  InputFile file_;
  std::uint64_t pos_ = 0;
};

// Bytes already taken from a source (while deciding the format), followed by the rest of it.
class PrefixedSource final : public Source {
 public:
  PrefixedSource(std::string_view prefix, Source& rest) : prefix_(prefix), rest_(rest) {}
  std::size_t read(char* dst, std::size_t n) override {
    if (pos_ < prefix_.size()) {
      n = std::min(n, prefix_.size() - pos_);
      std::memcpy(dst, prefix_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return rest_.read(dst, n);
  }
  std::optional<std::uint64_t> remaining() const override {
    auto rest = rest_.remaining();
    if (!rest) return std::nullopt;
    return *rest + (prefix_.size() - pos_);
  }

 private:
  std::string_view prefix_;
  std::size_t pos_ = 0;
  Source& rest_;
};

// Reads until n bytes or the end; returns the count read.
std::size_t read_full(Source& src, char* dst, std::size_t n) {
  std::size_t total = 0;
  while (total < n) {
    std::size_t got = src.read(dst + total, n - total);
    if (got == 0) break;
    total += got;
  }
  return total;
}

// ---- text cleaning: bytes from 0x80 up are dropped, CR LF and lone CR become LF ----

class TextCleaner {
 public:
  // The cleaned form of the next raw block: the block itself when nothing needs changing,
  // otherwise a cleaned copy in `scratch`.
  std::string_view clean(std::string_view raw, std::string& scratch) {
    if (!after_cr_ && !needs_cleaning(raw)) return raw;
    scratch.clear();
    scratch.reserve(raw.size());
    for (char ch : raw) {
      auto c = static_cast<unsigned char>(ch);
      if (c >= 0x80) continue;  // dropped bytes do not separate a CR from its LF
      if (c == '\r') {
        scratch.push_back('\n');
        after_cr_ = true;
        continue;
      }
      if (c == '\n' && after_cr_) {
        after_cr_ = false;
        continue;
      }
      after_cr_ = false;
      scratch.push_back(ch);
    }
    return scratch;
  }

 private:
  // Quick test for the common clean block: high bits eight bytes at a time, CR by memchr.
  static bool needs_cleaning(std::string_view raw) {
    const char* p = raw.data();
    const std::size_t n = raw.size();
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      high |= w;
    }
    for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
    if (high & 0x8080808080808080ull) return true;
    return std::memchr(p, '\r', n) != nullptr;
  }

  bool after_cr_ = false;
};

// Reserves room for n facets. A large list is filled once from start to end, so on Linux it
// asks for huge pages: far fewer page faults while it fills.
void reserve_facets(std::vector<Facet>& facets, std::size_t n) {
  facets.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const std::size_t bytes = facets.capacity() * sizeof(Facet);
  if (bytes >= 4 * kHugePage) {
    const auto start = reinterpret_cast<std::uintptr_t>(facets.data());
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
}

// ---- ASCII reading ----

class AsciiParser {
 public:
  // Feeds the next piece of cleaned text; lines may run across pieces.
  void feed(std::string_view text) {
    if (done_) return;
    const char* p = text.data();
    const char* end = p + text.size();
    if (!carry_.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!nl) {
        carry_.append(p, end);
        return;
      }
      carry_.append(p, nl);
      std::string line;
      line.swap(carry_);
      handle(line);
      p = nl + 1;
    }
    while (p < end && !done_) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!nl) {
        carry_.assign(p, end);
        return;
      }
      handle(std::string_view(p, static_cast<std::size_t>(nl - p)));
      p = nl + 1;
    }
  }

  // Handles a last line without a line feed.
  void finish() {
    if (!done_ && !carry_.empty()) {
      std::string line;
      line.swap(carry_);
      handle(line);
    }
    done_ = true;
  }

  bool done() const { return done_; }
  std::vector<Facet>& facets() { return facets_; }
  std::string& name() { return name_; }

 private:
  [[noreturn]] void fail(std::string text) const { throw StlError(message(TR("line {}: {}"), line_no_, text)); }

  // Numbers of a "facet normal" or "vertex" line after `skip` words; a comma followed by a
  // blank is a decimal comma ("0, 5" is 0.5). With `exactly` all remaining words must be
  // numbers and there must be three; otherwise the first three count and the rest is ignored.
  Vec3 numbers(std::string_view line, int skip, bool exactly) {
    std::string replaced;
    if (line.find(", ") != std::string_view::npos) {
      replaced.reserve(line.size());
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ',' && i + 1 < line.size() && line[i + 1] == ' ') {
          replaced.push_back('.');
          ++i;
        } else {
          replaced.push_back(line[i]);
        }
      }
      line = replaced;
    }
    Words words(line);
    std::string_view w;
    for (int i = 0; i < skip; ++i) words.next(w);
    Vec3 v;
    int count = 0;
    while (words.next(w)) {
      if (count == 3) {
        if (!exactly) break;
        fail(TR("expected three numbers"));
      }
      double x;
      if (!parse_number(w, x)) fail(message(TR("\"{}\" is not a number"), w.substr(0, kQuotedWordLimit)));
      v[count++] = x;
    }
    if (count < 3) fail(TR("expected three numbers"));
    return v;
  }

  void handle(std::string_view raw) {
    ++line_no_;
    std::string_view line = strip(raw);
    if (line.empty()) return;
    switch (line.front()) {
      case 's':
        if (line.starts_with("solid")) name_.assign(line.substr(std::min<std::size_t>(6, line.size())));
        return;
      case 'e':
        if (line.starts_with("endsolid")) {
          done_ = true;  // only the first solid of a file is read
        } else if (line.starts_with("endfacet")) {
          // one facet per "facet normal": a file of bare "endfacet" lines would otherwise make a
          // facet of 96 bytes out of every 9 bytes it holds
          if (!facet_open_) fail(TR("endfacet without a facet"));
          facets_.push_back(current_);
          facet_open_ = false;
        }
        return;
      case 'f':
        if (line.starts_with("facet normal")) {
          current_.normal = numbers(line, 2, true);
          current_.vertices.fill(Vec3::Zero());
          has_facet_ = facet_open_ = true;
          slot_ = 0;
        }
        return;
      case 'v':
        if (line.starts_with("vertex")) {
          if (!has_facet_) fail(TR("vertex outside a facet"));
          if (slot_ >= 3) fail(TR("more than three vertices in a facet"));
          current_.vertices[static_cast<std::size_t>(slot_++)] = numbers(line, 1, false);
        }
        return;
      default:
        return;  // "outer loop", "endloop" and any other text
    }
  }

  std::vector<Facet> facets_;
  std::string name_;
  // Reader state: the facet being filled and the slot of its next vertex; whether a facet was
  // begun at all, and whether the last one begun still waits for its endfacet.
  Facet current_;
  bool has_facet_ = false, facet_open_ = false;
  int slot_ = 0;
  std::size_t line_no_ = 0;
  bool done_ = false;
  std::string carry_;
};

// ---- binary reading ----

std::uint32_t load_u32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

void store_u32(char* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

void load_floats(const char* p, float (&out)[12]) {
  std::memcpy(out, p, sizeof out);
  if constexpr (std::endian::native == std::endian::big) {
    for (float& f : out) f = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(f)));
  }
}

void store_float(char* p, double v) {
  auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  std::memcpy(p, &bits, 4);
}

std::vector<Facet> read_binary(Source& in) {
  char head[kBinaryHeadSize];
  if (read_full(in, head, sizeof head) < sizeof head)
    throw StlError(TR("binary STL file shorter than its 84-byte header"));
  const std::uint32_t count = load_u32(head + kBinaryHeaderSize);
  // The count comes from the file: check it against the size before trusting it.
  const auto left = in.remaining();
  if (left && *left < std::uint64_t{count} * kBinaryFacetSize)
    throw StlError(
        message(TR("binary STL file announces {} facets but holds only {}"), count, *left / kBinaryFacetSize));
  std::vector<Facet> facets;
  reserve_facets(facets, left ? count : std::min<std::size_t>(count, kUnknownSizeReserve));
  std::string block(std::min<std::size_t>(count, kBinaryBlockFacets) * kBinaryFacetSize, '\0');
  std::size_t todo = count;
  while (todo > 0) {
    const std::size_t want = std::min(todo, kBinaryBlockFacets);
    const std::size_t got = read_full(in, block.data(), want * kBinaryFacetSize) / kBinaryFacetSize;
    const char* p = block.data();
    for (std::size_t i = 0; i < got; ++i, p += kBinaryFacetSize) {
      float f[12];
      load_floats(p, f);
      // Built from its values (an empty emplace would zero the record first).
      facets.push_back(
          Facet{Vec3(f[0], f[1], f[2]), {Vec3(f[3], f[4], f[5]), Vec3(f[6], f[7], f[8]), Vec3(f[9], f[10], f[11])}});
    }
    todo -= got;
    if (got < want)
      throw StlError(message(TR("binary STL file announces {} facets but holds only {}"), count, facets.size()));
  }
  return facets;
}

// ---- the format decision and the two readers over one source ----

// A read block no larger than the source: small files and memory need no large buffer.
std::size_t block_size(const Source& src) {
  auto left = src.remaining();
  return left ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, kReadBlock)) : kReadBlock;
}

// Reads ASCII lines from already cleaned text, then from the rest of the source through the
// same cleaner (it keeps its CR state across blocks), until "endsolid" or the end.
stl read_ascii(Source& src, std::string_view cleaned_head, TextCleaner& cleaner) {
  AsciiParser parser;
  // A guess from the size; room reserved and never touched costs no memory.
  const std::uint64_t size = cleaned_head.size() + src.remaining().value_or(0);
  reserve_facets(parser.facets(), static_cast<std::size_t>(
                                      std::min<std::uint64_t>(size / kAsciiBytesPerFacetGuess, kAsciiReserveLimit)));
  parser.feed(cleaned_head);
  std::string scratch;
  std::string block;
  while (!parser.done()) {
    if (block.empty()) block.resize(block_size(src));
    std::size_t got = src.read(block.data(), block.size());
    if (got == 0) break;
    parser.feed(cleaner.clean(std::string_view(block.data(), got), scratch));
  }
  parser.finish();
  return stl(std::move(parser.facets()), std::move(parser.name()));
}

stl read_any(Source& src) {
  // Raw bytes taken so far, and their cleaned text, until the deciding window is complete.
  std::string raw;
  std::string text;
  TextCleaner cleaner;
  std::string scratch;
  std::string block(block_size(src), '\0');
  while (text.size() < kDecisionEnd) {
    std::size_t got = src.read(block.data(), block.size());
    if (got == 0) break;
    std::string_view piece(block.data(), got);
    raw.append(piece);
    text.append(cleaner.clean(piece, scratch));
  }
  std::string_view window = std::string_view(text).substr(std::min<std::size_t>(1, text.size()), kDecisionEnd - 1);
  if (window.find("facet normal") != std::string_view::npos && window.find("outer loop") != std::string_view::npos) {
    return read_ascii(src, text, cleaner);
  }
  log_warning(TR("Not an ascii stl solid - attempting to parse as binary"));
  PrefixedSource again(raw, src);
  return stl(read_binary(again), std::string(kBinaryStlName));
}

// ---- writing ----

void append_vec(std::string& out, const Vec3& v) {
  for (int i = 0; i < 3; ++i) {
    out += format_stl_number(v[i]);
    out += i < 2 ? ' ' : '\n';
  }
}

// The object name goes on one line: line breaks in it would break the file's structure.
std::string one_line(std::string_view name) {
  std::string s(name);
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return s;
}

template <typename Sink>
void write_ascii(const std::vector<Facet>& facets, std::string_view objname, Sink&& sink) {
  const std::string name = one_line(objname);
  std::string out;
  out.reserve(std::min(kWriteBlock, facets.size() * 256) + 1024);
  out += "solid ";
  out += name;
  out += '\n';
  for (const Facet& f : facets) {
    out += "  facet normal ";
    append_vec(out, f.normal);
    out += "   outer loop\n";
    for (const Vec3& v : f.vertices) {
      out += "    vertex ";
      append_vec(out, v);
    }
    out += "   endloop\n  endfacet\n";
    if (out.size() >= kWriteBlock) {
      sink(std::string_view(out));
      out.clear();
    }
  }
  out += "endsolid ";
  out += name;
  out += '\n';
  sink(std::string_view(out));
}

std::string binary_image(const std::vector<Facet>& facets) {
  if (facets.size() > std::numeric_limits<std::uint32_t>::max())
    throw StlError(message(TR("too many facets for a binary STL file: {}"), facets.size()));
  std::string out(kBinaryHeadSize + facets.size() * kBinaryFacetSize, '\0');
  store_u32(out.data() + kBinaryHeaderSize, static_cast<std::uint32_t>(facets.size()));
  char* p = out.data() + kBinaryHeadSize;
  for (const Facet& f : facets) {
    for (int i = 0; i < 3; ++i) store_float(p + 4 * i, f.normal[i]);
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i) store_float(p + 12 + 12 * k + 4 * i, f.vertices[k][i]);
    p += kBinaryFacetSize;  // the attribute word stays 0
  }
  return out;
}

}  // namespace

// ---- numbers ----

std::string format_stl_number(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Position of the decimal point relative to the digits: value = 0.DIGITS * 10^point.
  const int point = exponent + 1;
  if (point <= -4 || point > 16) return sign + std::string(sci);
  const int n = static_cast<int>(digits.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point < n)
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  return sign + digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
}

// ---- free functions ----

Vec3 normalize(const Vec3& v) { return v / v.norm(); }

Facet genfacet(const Vec3& a, const Vec3& b, const Vec3& c) {
  Vec3 n = (b - a).cross(c - b);
  double len = n.norm();
  if (len == 0) len = 1;  // a facet without area keeps the zero normal
  return Facet{n / len, {a, b, c}};
}

Vec4 homogeneous(const Vec3& v, double w) { return Vec4(v.x(), v.y(), v.z(), w); }

Facet applymatrix(const Facet& facet, const Mat4& m) {
  auto move = [&](const Vec3& v) -> Vec3 { return (m * homogeneous(v)).head<3>(); };
  return genfacet(move(facet.vertices[0]), move(facet.vertices[1]), move(facet.vertices[2]));
}

// The comparisons are written so that NaN input (a zero direction, non-finite corners) misses.
RayHit ray_triangle_intersection(const Vec3& origin, const Vec3& direction, const std::array<Vec3, 3>& triangle) {
  const Vec3 e1 = triangle[1] - triangle[0];
  const Vec3 e2 = triangle[2] - triangle[0];
  const Vec3 p = direction.cross(e2);
  const double det = e1.dot(p);
  if (!(std::abs(det) >= kRayEpsilon)) return {};
  const double inv = 1.0 / det;
  const Vec3 s = origin - triangle[0];
  const double u = s.dot(p) * inv;
  if (!(u >= 0 && u <= 1)) return {};
  const Vec3 q = s.cross(e1);
  const double v = direction.dot(q) * inv;
  if (!(v >= 0 && u + v <= 1)) return {};
  const double t = e2.dot(q) * inv;
  if (!(t >= kRayEpsilon)) return {};
  return {true, t};
}

bool ray_rectangle_intersection(const Vec3& origin, const Vec3& direction, const Vec3& p0, const Vec3& p1,
                                const Vec3& p2, const Vec3& p3) {
  return ray_triangle_intersection(origin, direction, {p0, p1, p2}).hit ||
         ray_triangle_intersection(origin, direction, {p0, p2, p3}).hit;
}

bool ray_box_intersection(const Vec3& origin, const Vec3& direction, const Vec3& p0, const Vec3& p1) {
  const double x0 = p0.x(), y0 = p0.y(), z0 = p0.z();
  const double x1 = p1.x(), y1 = p1.y(), z1 = p1.z();
  auto face = [&](Vec3 a, Vec3 b, Vec3 c, Vec3 d) { return ray_rectangle_intersection(origin, direction, a, b, c, d); };
  for (double z : {z0, z1})
    if (face({x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z})) return true;
  for (double y : {y0, y1})
    if (face({x0, y, z0}, {x1, y, z0}, {x1, y, z1}, {x0, y, z1})) return true;
  for (double x : {x0, x1})
    if (face({x, y0, z0}, {x, y1, z0}, {x, y1, z1}, {x, y0, z1})) return true;
  return false;
}

std::string binary_stl_image(const std::vector<Facet>& facets) { return binary_image(facets); }

void write_ascii_stl(std::ostream& out, const std::vector<Facet>& facets, std::string_view objname) {
  write_ascii(facets, objname,
              [&](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
  out.flush();
}

// The file is assembled in memory and saved in one atomic step, so a failed export (a full disk,
// a crash) leaves the previous file whole.
void emitstl(const std::string& filename, const std::vector<Facet>& facets, std::string_view objname, bool binary) {
  if (filename.empty()) return;
  std::string image;
  if (binary) {
    image = binary_image(facets);
  } else {
    write_ascii(facets, objname, [&](std::string_view piece) { image.append(piece); });
  }
  if (auto err = save_file_atomically(filename, image))
    throw StlError(message(TR("{}: cannot write the file: {}"), filename, err.message()));
}

// ---- the mesh ----

stl::stl(const std::string& filename) {
  try {
    FileSource src(filename);
    *this = read_any(src);
  } catch (const StlError& e) {
    throw StlError(fmt::format("{}: {}", filename, e.what()));
  } catch (const std::bad_alloc&) {
    // a file within the size limit whose facets still do not fit in this computer's memory
    throw StlError(fmt::format("{}: {}", filename, TR("not enough memory for the model")));
  }
}

stl::stl(std::vector<Facet> facets, std::string name) : name(std::move(name)), facets_(std::move(facets)) {}

stl stl::from_bytes(std::string_view data) {
  MemorySource src(data);
  return read_any(src);
}

stl stl::from_ascii(std::string_view text) {
  MemorySource none(std::string_view{});
  TextCleaner cleaner;
  std::string scratch;
  return read_ascii(none, cleaner.clean(text, scratch), cleaner);
}

stl stl::from_binary(std::string_view bytes) {
  MemorySource src(bytes);
  return stl(read_binary(src), std::string(kBinaryStlName));
}

stl::Box stl::dims() const {
  if (auto cached = box_.get()) return *cached;
  constexpr double inf = std::numeric_limits<double>::infinity();
  Box box{inf, -inf, inf, -inf, inf, -inf};
  for (const Facet& f : facets_) {
    for (const Vec3& v : f.vertices) {
      for (int i = 0; i < 3; ++i) {
        box[2 * i] = std::min(box[2 * i], v[i]);
        box[2 * i + 1] = std::max(box[2 * i + 1], v[i]);
      }
    }
  }
  box_.set(box);
  return box;
}

stl stl::transform(const Mat4& m) const {
  std::vector<Facet> out;
  out.reserve(facets_.size());
  for (const Facet& f : facets_) out.push_back(applymatrix(f, m));
  return stl(std::move(out), name);
}

Mat4 stl::translation_matrix(const Vec3& v) {
  Mat4 m = Mat4::Identity();
  m.block<3, 1>(0, 3) = v;
  return m;
}

stl stl::translate(const Vec3& v) const { return transform(translation_matrix(v)); }

Mat4 stl::rotation_matrix(const Vec3& angles) {
  constexpr double deg = std::numbers::pi / 180.0;
  const double a = angles.x() * deg, b = angles.y() * deg, c = angles.z() * deg;
  Mat4 rz, rx, ry;
  rz << std::cos(c), -std::sin(c), 0, 0, std::sin(c), std::cos(c), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1;
  rx << 1, 0, 0, 0, 0, std::cos(a), -std::sin(a), 0, 0, std::sin(a), std::cos(a), 0, 0, 0, 0, 1;
  // These sine signs turn points about Y by -b.
  ry << std::cos(b), 0, -std::sin(b), 0, 0, 1, 0, 0, std::sin(b), 0, std::cos(b), 0, 0, 0, 0, 1;
  return ry * rx * rz;
}

stl stl::rotate(const Vec3& angles) const { return transform(rotation_matrix(angles)); }

Mat4 stl::scale_matrix(const Vec3& factors) {
  Mat4 m = Mat4::Identity();
  m(0, 0) = factors.x();
  m(1, 1) = factors.y();
  m(2, 2) = factors.z();
  return m;
}

stl stl::scale(const Vec3& factors) const { return transform(scale_matrix(factors)); }

stl::Pick stl::intersect(const Vec3& near, const Vec3& far) const {
  const Vec3 d = normalize(far - near);
  Pick best{std::nullopt, std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < facets_.size(); ++i) {
    RayHit h = ray_triangle_intersection(near, d, facets_[i].vertices);
    if (h.hit && h.t < best.distance) best = {i, h.t};  // strictly nearer: earlier wins ties
  }
  return best;
}

bool stl::intersect_box(const Vec3& near, const Vec3& far) const {
  const Box b = dims();
  return ray_box_intersection(near, normalize(far - near), Vec3(b[0], b[2], b[4]), Vec3(b[1], b[3], b[5]));
}

stl stl::rebase(std::size_t index) const {
  if (index >= facets_.size()) {
    log_error(message(TR("Cannot rebase on facet {}: the model has {} facets"), index, facets_.size()));
    return stl(facets_, name);
  }
  const Facet& f = facets_[index];
  const Vec3& a = f.vertices[0];
  const Vec3 u1 = f.vertices[1] - a;
  const Vec3 ca = f.vertices[2] - a;
  const Vec3 u2 = ca - u1 * (ca.dot(u1) / u1.dot(u1));
  const double l1 = u1.norm(), l2 = u2.norm();
  if (!(l1 > 0) || !(l2 > 0) || !std::isfinite(l1) || !std::isfinite(l2)) {
    log_error(message(TR("Cannot rebase on facet {}: it has no area"), index));
    return stl(facets_, name);
  }
  const Vec3 e1 = u1 / l1;
  Vec3 e2 = u2 / l2;
  Vec3 e3 = e1.cross(e2);
  if (f.normal.dot(e3) > 0) {
    e2 = -e2;
    e3 = -e3;
  }
  Mat4 frame = Mat4::Identity();
  frame.block<3, 1>(0, 0) = e1;
  frame.block<3, 1>(0, 1) = e2;
  frame.block<3, 1>(0, 2) = e3;
  Mat4 r = frame.inverse();
  const Vec4 o = r * homogeneous(a);
  r.block<3, 1>(0, 3) = -o.head<3>();
  return transform(r);
}

stl stl::cut(int axis, int direction, double dist) const {
  if (axis < 0 || axis > 2 || direction == 0) {
    log_error(message(TR("Cannot cut along axis {} in direction {}"), axis, direction));
    return stl(facets_, name);
  }
  const double dir = direction > 0 ? 1.0 : -1.0;
  std::vector<Facet> out;
  for (const Facet& f : facets_) {
    const auto& v = f.vertices;
    const double lo = std::min({v[0][axis], v[1][axis], v[2][axis]});
    const double hi = std::max({v[0][axis], v[1][axis], v[2][axis]});
    const double extreme = dir > 0 ? lo : hi;
    if (dir * extreme > dir * dist) continue;  // wholly on the removed side
    std::array<Vec3, 3> corners = v;
    for (Vec3& c : corners)
      if (dir * (c[axis] - dist) > 0) c[axis] = dist;  // pressed onto the plane
    out.push_back(genfacet(corners[0], corners[1], corners[2]));
  }
  return stl(std::move(out), name);
}

void stl::export_(std::ostream& out) const { write_ascii_stl(out, facets_, name); }

void stl::export_() const { export_(std::cout); }

}  // namespace ambrel
