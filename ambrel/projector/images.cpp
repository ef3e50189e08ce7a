#include "ambrel/projector/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "ambrel/base/i18n.hpp"

namespace ambrel::projector {

namespace {

// ---- reading header fields ----

// Bytes of an image, in memory or in a file; a file is read through a small window, so walking
// its headers never reads more than they take.
class Bytes {
 public:
  explicit Bytes(std::string_view memory) : memory_(memory), in_memory_(true), size_(memory.size()) {}
  Bytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t size() const { return size_; }

  // Copies `n` bytes at `offset` (n at most kWindow); false when they are not all there.
  bool read(std::uint64_t offset, void* out, std::size_t n) {
    if (offset > size_ || n > size_ - offset || n > kWindow) return false;
    if (in_memory_) {
      std::memcpy(out, memory_.data() + offset, n);
      return true;
    }
    if (offset < window_start_ || offset + n > window_start_ + window_.size()) {
      window_.resize(kWindow);
      std::size_t filled = 0;
      while (filled < kWindow) {
        ssize_t got = ::pread(fd_, window_.data() + filled, kWindow - filled, static_cast<off_t>(offset + filled));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
      }
      window_.resize(filled);
      window_start_ = offset;
      if (n > filled) return false;
    }
    std::memcpy(out, window_.data() + (offset - window_start_), n);
    return true;
  }

  std::optional<std::uint32_t> u8(std::uint64_t offset) { return number(offset, 1, true); }
  // An unsigned number of `n` bytes (at most 4), big- or little-endian.
  std::optional<std::uint32_t> number(std::uint64_t offset, std::size_t n, bool big_endian) {
    std::uint8_t b[4];
    if (!read(offset, b, n)) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
      v |= static_cast<std::uint32_t>(b[big_endian ? i : n - 1 - i]) << (8 * (n - 1 - i));
    return v;
  }
  std::optional<std::uint32_t> be16(std::uint64_t o) { return number(o, 2, true); }
  std::optional<std::uint32_t> be32(std::uint64_t o) { return number(o, 4, true); }
  std::optional<std::uint32_t> le16(std::uint64_t o) { return number(o, 2, false); }
  std::optional<std::uint32_t> le32(std::uint64_t o) { return number(o, 4, false); }
  bool starts_with(std::string_view signature) {
    char head[16];
    return signature.size() <= sizeof head && read(0, head, signature.size()) &&
           std::string_view(head, signature.size()) == signature;
  }

 private:
  static constexpr std::size_t kWindow = 64 * 1024;
  std::string_view memory_;
  bool in_memory_ = false;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<char> window_;
  std::uint64_t window_start_ = 0;
};

using namespace std::string_view_literals;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n"sv;

Failure damaged(const char* kind) { return Failure{message(TR("the {} header is damaged or cut short"), kind)}; }

ImageSize sized(ImageFormat format, std::uint64_t width, std::uint64_t height) {
  return ImageSize{format, width, height, width * height, 1};
}

// PNG: the IHDR chunk comes first, right after the signature: length 13, "IHDR", then width and
// height as 32-bit big-endian numbers.
Expected<ImageSize> png_size(Bytes& in) {
  auto length = in.be32(8), type = in.be32(12), width = in.be32(16), height = in.be32(20);
  if (!length || !type || !width || !height || *length != 13 || *type != 0x49484452u /* IHDR */ || *width == 0 ||
      *height == 0)
    return damaged("PNG");
  return sized(ImageFormat::Png, *width, *height);
}

// JPEG: segments follow the start-of-image marker until a start-of-frame gives the size (read as
// the decoder does: stray bytes before a marker and fill bytes 0xFF are skipped).
Expected<ImageSize> jpeg_size(Bytes& in) {
  std::uint64_t pos = 2;
  for (;;) {
    auto c = in.u8(pos++);
    while (c && *c != 0xFF) c = in.u8(pos++);
    while (c && *c == 0xFF) c = in.u8(pos++);
    if (!c) return damaged("JPEG");
    const std::uint32_t marker = *c;
    if (marker == 0x00) continue;                                                    // a stuffed 0xFF, not a marker
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;              // markers without a segment
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return damaged("JPEG");  // no frame before them
    auto length = in.be16(pos);
    if (!length || *length < 2) return damaged("JPEG");
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      auto height = in.be16(pos + 3), width = in.be16(pos + 5);
      // a height of 0 is given later in the scan (DNL), which decoders do not take
      if (!height || !width || *height == 0 || *width == 0) return damaged("JPEG");
      return sized(ImageFormat::Jpeg, *width, *height);
    }
    pos += *length;
  }
}

// GIF: the logical screen, then blocks up to the trailer. Every frame is decoded into memory of
// its own, so the frames' pixels are summed.
Expected<ImageSize> gif_size(Bytes& in) {
  auto width = in.le16(6), height = in.le16(8), flags = in.u8(10);
  if (!width || !height || !flags) return damaged("GIF");
  ImageSize size{ImageFormat::Gif, *width, *height, 0, 0};
  std::uint64_t pos = 13;
  if (*flags & 0x80) pos += 3ULL << ((*flags & 7) + 1);
  // data sub-blocks: a length byte and that many bytes, up to a length of 0
  auto skip_blocks = [&]() -> bool {
    for (;;) {
      auto n = in.u8(pos++);
      if (!n) return false;
      if (*n == 0) return true;
      pos += *n;
    }
  };
  for (;;) {
    auto kind = in.u8(pos++);
    if (!kind || *kind == 0x3B) break;  // the trailer, or the end of a cut file
    if (*kind == 0x21) {                // an extension: its label, then sub-blocks
      ++pos;
      if (!skip_blocks()) break;
    } else if (*kind == 0x2C) {  // a frame: position, size, flags, colour table, LZW code size, data
      auto fw = in.le16(pos + 4), fh = in.le16(pos + 6), fflags = in.u8(pos + 8);
      if (!fw || !fh || !fflags) return damaged("GIF");
      size.width = std::max<std::uint64_t>(size.width, *fw);
      size.height = std::max<std::uint64_t>(size.height, *fh);
      size.pixels += static_cast<std::uint64_t>(*fw) * *fh;
      ++size.frames;
      pos += 9;
      if (*fflags & 0x80) pos += 3ULL << ((*fflags & 7) + 1);
      ++pos;
      if (!skip_blocks()) break;
    } else {
      break;  // a decoder stops here as well
    }
  }
  if (size.frames == 0) return damaged("GIF");
  return size;
}

// BMP: the info header after the 14-byte file header; its first field is its own size (12 for
// the old OS/2 header with 16-bit sides, more for the later ones with 32-bit signed sides; a
// negative height means rows from the top).
Expected<ImageSize> bmp_size(Bytes& in) {
  auto header = in.le32(14);
  if (!header) return damaged("BMP");
  if (*header == 12) {
    auto width = in.le16(18), height = in.le16(20);
    if (!width || !height || *width == 0 || *height == 0) return damaged("BMP");
    return sized(ImageFormat::Bmp, *width, *height);
  }
  auto width = in.le32(18), height = in.le32(22);
  if (*header < 16 || !width || !height) return damaged("BMP");
  const std::int64_t w = static_cast<std::int32_t>(*width), h = static_cast<std::int32_t>(*height);
  if (w <= 0 || h == 0) return damaged("BMP");
  return sized(ImageFormat::Bmp, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h < 0 ? -h : h));
}

// TIFF: the first directory (the image a decoder reads) gives width, length and, for a tiled
// image, the tile size, each a SHORT or a LONG. A tile is decoded into a buffer of its own.
Expected<ImageSize> tiff_size(Bytes& in) {
  const bool big = in.starts_with("MM");
  auto ifd = in.number(4, 4, big);
  if (!ifd) return damaged("TIFF");
  auto count = in.number(*ifd, 2, big);
  if (!count) return damaged("TIFF");
  std::uint64_t width = 0, height = 0, tile_width = 0, tile_height = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::uint64_t entry = *ifd + 2 + 12ULL * i;
    auto tag = in.number(entry, 2, big), type = in.number(entry + 2, 2, big);
    if (!tag || !type) return damaged("TIFF");
    std::optional<std::uint32_t> value;
    if (*type == 3)
      value = in.number(entry + 8, 2, big);
    else if (*type == 4)
      value = in.number(entry + 8, 4, big);
    if (!value) continue;
    switch (*tag) {
      case 256:
        width = *value;
        break;
      case 257:
        height = *value;
        break;
      case 322:
        tile_width = *value;
        break;
      case 323:
        tile_height = *value;
        break;
      default:
        break;
    }
  }
  if (width == 0 || height == 0) return damaged("TIFF");
  ImageSize size = sized(ImageFormat::Tiff, width, height);
  if (tile_width || tile_height) {
    size.width = std::max(size.width, tile_width);
    size.height = std::max(size.height, tile_height);
    size.pixels += tile_width * tile_height;
  }
  return size;
}

Expected<ImageSize> size_of(Bytes& in) {
  if (in.starts_with(kPngSignature)) return png_size(in);
  if (in.starts_with("\xFF\xD8"sv)) return jpeg_size(in);
  if (in.starts_with("GIF87a") || in.starts_with("GIF89a")) return gif_size(in);
  if (in.starts_with("BM")) return bmp_size(in);
  if (in.starts_with("II*\0"sv) || in.starts_with("MM\0*"sv)) return tiff_size(in);
  return Failure{TR("it is no PNG, JPEG, GIF, BMP or TIFF image")};
}

const char* format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png:
      return "PNG";
    case ImageFormat::Jpeg:
      return "JPEG";
    case ImageFormat::Gif:
      return "GIF";
    case ImageFormat::Bmp:
      return "BMP";
    case ImageFormat::Tiff:
      return "TIFF";
  }
  return "";
}

// ---- SVG documents ----

// An XML name without its prefix.
std::string_view local_part(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// An href as a URL parser reads it: tabs and line breaks dropped everywhere, controls and blanks
// at either end cut.
std::string url_text(std::string_view href) {
  std::string s;
  for (char c : href)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  auto cut = [](unsigned char c) { return c <= 0x20; };
  while (!s.empty() && cut(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t first = 0;
  while (first < s.size() && cut(static_cast<unsigned char>(s[first]))) ++first;
  return s.substr(first);
}

bool is_data_url(std::string_view url) {
  return url.size() >= 5 && std::equal(url.begin(), url.begin() + 5, "data:", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// CSS escapes undone ("\64 ata" and "\d" both read "d"), so a property cannot spell a URL past
// the check.
std::string css_unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    std::size_t j = i + 1, digits = 0;
    unsigned long code = 0;
    while (j < text.size() && digits < 6 && hex_digit(text[j]) >= 0) {
      code = code * 16 + static_cast<unsigned long>(hex_digit(text[j]));
      ++j;
      ++digits;
    }
    if (digits == 0) {
      out += text[j];
      i = j;
      continue;
    }
    if (j < text.size() && ascii_space(static_cast<unsigned char>(text[j]))) ++j;
    out += code < 0x80 ? static_cast<char>(code) : '?';
    i = j - 1;
  }
  return out;
}

// Whether a text read as CSS or as a URL could name a data: URL anywhere in it.
bool mentions_data_url(std::string_view text) {
  std::string s;
  for (char c : css_unescaped(text)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20) continue;
    s += static_cast<char>(u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
  }
  return s.find("data:") != std::string::npos;
}

// "%41" -> "A"; a "%" without two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Base64 as URLs carry it: blanks ignored, padding optional; nothing for any other character.
std::optional<std::string> base64_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (ascii_space(u)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding) return std::nullopt;  // data after the padding
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (count == 1 || padding > 2) return std::nullopt;
  if (count == 2) out += static_cast<char>(bits >> 4);
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return out;
}

// Why the image a data: URL of an image element holds may not be decoded; empty when it may.
std::string embedded_image_problem(std::string_view url) {
  const std::string_view rest = url.substr(5);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return TR("it embeds an image that is no data URL");
  std::string type = std::string(rest.substr(0, comma));
  bool base64 = false;
  if (auto semicolon = type.rfind(';'); semicolon != std::string::npos) {
    std::string last;
    for (char c : type.substr(semicolon + 1))
      if (!ascii_space(static_cast<unsigned char>(c)))
        last += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (last == "base64") {
      base64 = true;
      type.erase(semicolon);
    }
  }
  type = type.substr(0, type.find(';'));
  std::string media;
  for (char c : type)
    if (!ascii_space(static_cast<unsigned char>(c)))
      media += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only PNG and JPEG, and declared as what they are: the renderer picks its decoder (or a
  // nested document) by the declared type.
  const bool png_type = media == "image/png", jpeg_type = media == "image/jpeg" || media == "image/jpg";
  if (!media.empty() && !png_type && !jpeg_type)
    return message(TR("it embeds an image of the kind \"{}\", not a PNG or JPEG image"), media);
  std::optional<std::string> body = percent_decoded(rest.substr(comma + 1));
  if (base64) body = base64_decoded(*body);
  if (!body) return TR("it embeds an image whose data cannot be read");
  auto size = image_size(*body);
  if (!size) return message(TR("it embeds an image whose size cannot be read: {}"), size.error());
  const bool png = size->format == ImageFormat::Png, jpeg = size->format == ImageFormat::Jpeg;
  if (!(png || jpeg)) return message(TR("it embeds a {} image, not a PNG or JPEG image"), format_name(size->format));
  if ((png_type && !png) || (jpeg_type && !jpeg))
    return message(TR("it embeds a {} image declared as \"{}\""), format_name(size->format), media);
  if (image_too_large(*size))
    return message(TR("it embeds a {} image of {}, more than a projector shows (at most {} pixels a side and {} "
                      "pixels in all)"),
                   format_name(size->format), image_size_text(*size), kMaxImageSide, kMaxImagePixels);
  return {};
}

}  // namespace

Expected<ImageSize> image_size(std::string_view bytes) {
  Bytes in(bytes);
  return size_of(in);
}

Expected<ImageSize> image_file_size(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Failure{std::error_code(errno, std::generic_category()).message()};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failure{TR("it is not a plain file")};
  }
  Bytes in(fd, static_cast<std::uint64_t>(st.st_size));
  auto size = size_of(in);
  ::close(fd);
  return size;
}

bool image_too_large(const ImageSize& size) {
  return size.width > kMaxImageSide || size.height > kMaxImageSide || size.pixels > kMaxImagePixels ||
         size.frames > kMaxImageFrames;
}

std::string image_size_text(const ImageSize& s) {
  if (s.frames > 1) return message(TR("{} x {} pixels in {} frames"), s.width, s.height, s.frames);
  return message(TR("{} x {} pixels"), s.width, s.height);
}

std::string layer_image_problem(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  auto size = image_file_size(path);
  if (!size) return message(TR("Cannot read the layer image {}."), path);
  if (size->frames > kMaxImageFrames)
    return message(TR("The layer image {} has {} frames, more than the {} an image may have."), name, size->frames,
                   kMaxImageFrames);
  if (image_too_large(*size))
    return message(TR("The layer image {} is {}, more than a projector shows (at most {} pixels a side and {} pixels "
                      "in all)."),
                   name, image_size_text(*size), kMaxImageSide, kMaxImagePixels);
  return {};
}

std::string svg_document_problem(std::string_view svg) {
  // Read as UTF-8 only, as it is written: a document that a renderer would decode otherwise (a
  // declared encoding, a byte order mark of UTF-16, NULs) could show it other elements.
  if (svg.find('\0') != std::string_view::npos) return TR("it is not UTF-8 text");
  pugi::xml_document doc;
  const unsigned flags = pugi::parse_default | pugi::parse_pi | pugi::parse_doctype | pugi::parse_declaration;
  pugi::xml_parse_result parsed = doc.load_buffer(svg.data(), svg.size(), flags, pugi::encoding_utf8);
  if (!parsed) return message(TR("it is not readable XML: {} at byte {}"), parsed.description(), parsed.offset);

  std::vector<pugi::xml_node> pending{doc};
  while (!pending.empty()) {
    pugi::xml_node n = pending.back();
    pending.pop_back();
    switch (n.type()) {
      case pugi::node_doctype:
        return TR("it carries a document type declaration");
      case pugi::node_declaration: {
        std::string encoding = n.attribute("encoding").value();
        std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!encoding.empty() && encoding != "utf-8" && encoding != "utf8")
          return message(TR("it declares the encoding \"{}\" instead of UTF-8"), n.attribute("encoding").value());
        break;
      }
      case pugi::node_pi:
        if (mentions_data_url(n.name()) || mentions_data_url(n.value()))
          return TR("it refers to embedded data outside an image");
        break;
      case pugi::node_element: {
        const std::string_view local = local_part(n.name());
        // XInclude pulls in other text or documents (data: URLs reach them)
        if (local == "include") return TR("it includes other documents");
        // A pattern's tile is drawn into an image of its own size, whatever the layer's size: a
        // tile thousands of millimetres wide costs gigabytes. Sliced layers never use one.
        if (local == "pattern") return TR("it fills with a pattern");
        const bool image = local == "image" || local == "feImage";
        for (const pugi::xml_attribute& a : n.attributes()) {
          if (local_part(a.name()) == "href") {
            const std::string url = url_text(a.value());
            if (!is_data_url(url)) continue;  // without a base file only data: URLs load
            if (!image) return TR("it refers to embedded data outside an image");
            if (std::string problem = embedded_image_problem(url); !problem.empty()) return problem;
          } else if (mentions_data_url(a.value())) {
            return TR("it refers to embedded data outside an image");
          }
        }
        // style sheets: their text is CSS, which may name URLs
        if (local == "style")
          for (const pugi::xml_node& c : n.children())
            if ((c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) && mentions_data_url(c.value()))
              return TR("it refers to embedded data outside an image");
        break;
      }
      default:
        break;
    }
    for (pugi::xml_node c = n.last_child(); c; c = c.previous_sibling()) pending.push_back(c);
  }
  return {};
}

}  // namespace ambrel::projector
