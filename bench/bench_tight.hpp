// The tight loop of the G-code benchmarks: the G-code model's job written plainly, with nothing
// shared with the project (read the file in one piece, split lines, read the words, track
// position, extrusion and layers, estimate the duration, and keep one compact record per line with
// its word values and the two index arrays). bench_gcoder measures the model against it;
// bench_tolvane prints it beside the window's load, so the whole chain shows against the limit.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tight {

// Three 32-bit fields and four single bytes fill 16 bytes, so the doubles follow without padding.
// The 32-bit offsets require text under 4 GiB.
struct Record {  // 40 bytes
  uint32_t text_off = 0, text_len = 0;
  // Values sit in the fixed order X, Y, Z, E, F, I, J, whatever their order in the line, and mask
  // has bit 0 for X up to bit 6 for J. With X and E present (mask 9), E is at words + 1.
  uint32_t words = 0;  // index of the first word value in the pool
  uint8_t code = 0, mask = 0, tool = 0, extruding = 0;
  double x = 0, y = 0, z = 0;  // position after the line
};

// The order matters: load takes G0 to G3 as moves and G0 to G92 as the commands whose words it
// parses, both by range comparison.
enum : uint8_t { NONE, OTHER, G0, G1, G2, G3, G4, G28, G90, G91, G92, M82, M83, T };

struct Result {
  size_t lines = 0, layers = 0;
  double filament = 0, seconds = 0;
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  size_t memory = 0;  // bytes held for the records, word values, index and text
};

inline bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Loads `text` (kept as given) and returns the figures.
inline Result load(const char* text, size_t size) {
  // count the lines first, so every array is sized once
  size_t expected = 1;
  // One more than the newlines is an upper bound on the records, since blank lines get none.
  for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, '\n', size_t(text + size - p)))); ++p)
    ++expected;
  std::vector<Record> recs;
  std::vector<double> pool;
  std::vector<uint32_t> layer_of, index_in_layer;
  recs.reserve(expected);
  pool.reserve(expected * 3);
  layer_of.reserve(expected);
  index_in_layer.reserve(expected);

  // G90 and G91 set both flags, while M82 and M83 change only the extruder's, so the later command
  // decides how E is read.
  bool relative = false, relative_e = false;
  double x = 0, y = 0, z = 0, e = 0, ox = 0, oy = 0, oz = 0, oe = 0, total_e = 0, max_e = 0;
  int tool = 0;
  // duration estimate
  double lx = 0, ly = 0, lz = 0, le = 0, lf = 0, ldx = 0, ldy = 0, seconds = 0;
  // layers
  bool have_z = false, prev_have_z = false, chunk_extr = false;
  // Lines gather in a chunk from chunk_start until the height changes after extrusion. prev_z and
  // prev_have_z hold the height before the current line, which is the one the closing chunk
  // belongs to.
  double layer_z = 0, prev_z = 0, last_layer_z = 0;
  bool last_layer_has_z = false;
  size_t layers = 0, layer_count = 0;
  uint32_t chunk_start = 0;
  double xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY;
  // Bounds of the moves made before any net extrusion, reported only when the file never extrudes.
  double txmin = INFINITY, txmax = -INFINITY, tymin = INFINITY, tymax = -INFINITY;
  bool have_last = false;

  // Assigns the records from chunk_start up to end to a layer. A new layer opens only for
  // extrusion at a height other than the last layer's; otherwise the lines join the last layer.
  // Extruding at 0.2, hopping to 0.6 and returning to extrude at 0.2 therefore stays one layer.
  auto close_chunk = [&](uint32_t end, bool zset, double zv, bool extrusion) {
    if (end == chunk_start) return;
    bool same = zset == last_layer_has_z && (!zset || zv == last_layer_z);
    // The first chunk opens a layer even without extrusion, which keeps layers - 1 below from
    // wrapping.
    if (layers == 0 || (extrusion && !same)) {
      ++layers;
      layer_count = 0;
      last_layer_has_z = zset;
      last_layer_z = zv;
    }
    for (uint32_t k = chunk_start; k < end; ++k) {
      layer_of.push_back(uint32_t(layers - 1));
      index_in_layer.push_back(uint32_t(layer_count++));
    }
    chunk_start = end;
  };

  const char* p = text;
  const char* end = text + size;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* le_ = nl ? nl : end;
    const char* b = p;
    p = nl ? nl + 1 : end;
    while (b < le_ && space(*b)) ++b;
    const char* q = le_;
    while (q > b && space(q[-1])) --q;
    // Blank lines leave no record, so a record's index is not its line number in the file.
    if (b == q) continue;

    Record r;
    r.text_off = uint32_t(b - text);
    r.text_len = uint32_t(q - b);
    r.words = uint32_t(pool.size());
    // command: the first word (after a line number)
    const char* c = b;
    // Skips a line number, so that "N10 G1 X5" is read from the G.
    if ((*c == 'N' || *c == 'n')) {
      ++c;
      while (c < q && (*c == '-' || (*c >= '0' && *c <= '9'))) ++c;
      while (c < q && *c == ' ') ++c;
    }
    uint8_t code = NONE;
    if (c < q && *c != ';' && *c != '(') {
      char letter = char(*c & ~0x20);
      const char* n = c + 1;
      const char* ne = n;
      while (ne < q && *ne >= '0' && *ne <= '9') ++ne;
      // The digits end at the first other character, so "G1X5" without a space still gives "1".
      std::string_view num(n, size_t(ne - n));
      code = OTHER;
      if (letter == 'G') {
        if (num == "0")
          code = G0;
        else if (num == "1")
          code = G1;
        else if (num == "2")
          code = G2;
        else if (num == "3")
          code = G3;
        else if (num == "4")
          code = G4;
        else if (num == "28")
          code = G28;
        else if (num == "90")
          code = G90;
        else if (num == "91")
          code = G91;
        else if (num == "92")
          code = G92;
      } else if (letter == 'M') {
        if (num == "82")
          code = M82;
        else if (num == "83")
          code = M83;
      } else if (letter == 'T') {
        code = T;
        int t = 0;
        // A missing or out-of-range number keeps the current tool; the limit is what Record's
        // 8-bit field can hold.
        if (std::from_chars(n, ne, t).ec == std::errc() && t >= 0 && t < 256) tool = t;
      }
      c = ne;
    }
    r.code = code;
    // words of G commands, up to a comment
    double w[7];
    // w starts uninitialised, so an entry may be read only when its mask bit is set.
    uint8_t mask = 0;
    if (code >= G0 && code <= G92) {
      while (c < q && *c != ';') {
        char l = char(*c | 0x20);
        int k = l == 'x'   ? 0
                : l == 'y' ? 1
                : l == 'z' ? 2
                : l == 'e' ? 3
                : l == 'f' ? 4
                : l == 'i' ? 5
                : l == 'j' ? 6
                           : -1;
        if (k >= 0) {
          const char* n = c + 1;
          // from_chars accepts a minus sign but not a plus.
          if (n < q && *n == '+') ++n;
          double v;
          auto res = std::from_chars(n, q, v);
          if (res.ec == std::errc()) {
            // A repeated letter overwrites the earlier value, so the pool gets one value per
            // letter.
            w[k] = v;
            mask |= uint8_t(1u << k);
            c = res.ptr;
            continue;
          }
        }
        ++c;
      }
      for (int k = 0; k < 7; ++k)
        if (mask & (1u << k)) pool.push_back(w[k]);
    }
    r.mask = mask;
    r.tool = uint8_t(tool);
    bool has_x = mask & 1, has_y = mask & 2, has_z = mask & 4, has_e = mask & 8, has_f = mask & 16;
    bool move = code >= G0 && code <= G3;
    bool extruding = false, mine = false;
    switch (code) {
      case G90:
        relative = relative_e = false;
        break;
      case G91:
        relative = relative_e = true;
        break;
      case M82:
        relative_e = false;
        break;
      case M83:
        relative_e = true;
        break;
      case G28:
        // With no axis named, G28 homes all three; otherwise just the named ones. The G92 offset
        // of a homed axis is dropped too.
        if (!(has_x || has_y || has_z) || has_x) x = 0, ox = 0;
        if (!(has_x || has_y || has_z) || has_y) y = 0, oy = 0;
        if (!(has_x || has_y || has_z) || has_z) z = 0, oz = 0;
        break;
      case G92:
        // G92 renames the position without moving: the offset is chosen so that word plus offset
        // gives the current place. At x = 50, G92 X0 sets ox = 50, and a later absolute X10 goes
        // to 60.
        if (has_x) ox = x - w[0];
        if (has_y) oy = y - w[1];
        if (has_z) oz = z - w[2];
        if (has_e) oe = e - w[3];
        // Layer heights follow the Z words as written, without the offset that r.z includes.
        if (has_z) have_z = true, layer_z = w[2];
        break;
      default:
        break;
    }
    if (move) {
      if (relative) {
        x += has_x ? w[0] : 0;
        y += has_y ? w[1] : 0;
        z += has_z ? w[2] : 0;
      } else {
        if (has_x) x = w[0] + ox;
        if (has_y) y = w[1] + oy;
        if (has_z) z = w[2] + oz;
      }
      if (has_e) {
        double ne = relative_e ? e + w[3] : w[3] + oe;
        extruding = ne > e;
        total_e += ne - e;
        e = ne;
        // The peak of the net extrusion, so a retraction and its recovery add nothing: +5, -1, +1
        // leaves 5.
        max_e = std::max(max_e, total_e);
        // Extrusion without an X or Y word, such as a recovery in place, does not count towards
        // starting a layer.
        mine = extruding && (has_x || has_y);
      }
      if (has_z) {
        if (relative && have_z)
          layer_z += w[2];
        else
          layer_z = w[2], have_z = true;
      }
      if (extruding) {
        xmin = std::min(xmin, x), xmax = std::max(xmax, x), ymin = std::min(ymin, y), ymax = std::max(ymax, y);
        // Before the first G0 or G1, lx and ly are just their initial zeros and would pull the box
        // to the origin.
        if (have_last)
          xmin = std::min(xmin, lx), xmax = std::max(xmax, lx), ymin = std::min(ymin, ly), ymax = std::max(ymax, ly);
      }
      if (max_e <= 0)
        txmin = std::min(txmin, x), txmax = std::max(txmax, x), tymin = std::min(tymin, y), tymax = std::max(tymax, y);
      if (code == G0 || code == G1) {
        double nx = has_x ? w[0] : lx, ny = has_y ? w[1] : ly, nz = has_z ? w[2] : lz, nE = has_e ? w[3] : le;
        // F is per minute and the estimate works per second. A missing or zero F keeps the last
        // speed, which must be read before the next step may clear lf.
        double f = (has_f && w[4] > 0) ? w[4] / 60.0 : lf;
        double dx = nx - lx, dy = ny - ly;
        // A dot product of zero or less means a turn of 90 degrees or more, or no XY travel on one
        // side; the move then starts from standstill.
        if (dx * ldx + dy * ldy <= 0) lf = 0;
        double dist = std::sqrt(dx * dx + dy * dy);
        // Without XY travel the time comes from the Z distance, or else from the E distance.
        if (dist == 0)
          dist = has_z ? std::fabs(relative ? w[2] : w[2] - lz) : has_e ? std::fabs(relative_e ? w[3] : w[3] - le) : 0;
        double t;
        if (f == lf) {
          t = f != 0 ? dist / f : 0;
        } else {
          // d is the distance spent changing speed, covered at the mean of lf and f. From 0 to 50
          // over 10 mm, d = 1.25 and t = 0.05 + 0.175 = 0.225 s. A move shorter than d runs wholly
          // at the mean speed.
          double d = std::fabs((lf + f) * (f - lf)) / 2000.0;
          t = (d <= dist && lf + f != 0 && f != 0) ? 2 * d / (lf + f) + (dist - d) / f : 2 * dist / (lf + f);
        }
        seconds += t;
        ldx = dx, ldy = dy, lx = nx, ly = ny, lz = nz, le = nE, lf = f;
        have_last = true;
      }
    } else if (code == G4) {
      for (const char* s = c; s < q && *s != ';'; ++s)
        if (*s == 'P') {
          double v = 0;
          std::from_chars(s + 1, q, v);
          seconds += v / 1000.0;
          break;
        }
    }
    r.x = x, r.y = y, r.z = z;
    r.extruding = extruding;
    uint32_t id = uint32_t(recs.size());
    recs.push_back(r);
    bool changed = have_z != prev_have_z || (have_z && layer_z != prev_z);
    // The line that changes the height begins the next chunk, so the old one ends before id.
    // Without extrusion so far the chunk stays open and takes on the new height.
    if (changed && chunk_extr) {
      close_chunk(id, prev_have_z, prev_z, true);
      chunk_extr = mine;
    } else {
      chunk_extr = chunk_extr || mine;
    }
    prev_have_z = have_z, prev_z = layer_z;
  }
  // No height change follows the last lines, so their chunk is closed here.
  close_chunk(uint32_t(recs.size()), have_z, layer_z, chunk_extr);

  Result res;
  res.lines = recs.size();
  res.layers = layers;
  res.filament = max_e;
  res.seconds = seconds;
  bool extr = max_e > 0;
  res.xmin = extr ? xmin : txmin, res.xmax = extr ? xmax : txmax;
  res.ymin = extr ? ymin : tymin, res.ymax = extr ? ymax : tymax;
  res.memory = recs.size() * sizeof(Record) + pool.size() * sizeof(double) +
               (layer_of.size() + index_in_layer.size()) * sizeof(uint32_t) + size;
  // Nothing in the result reads these arrays' contents, so the compiler could otherwise drop the
  // work of filling them.
  benchmark::DoNotOptimize(recs.data());
  benchmark::DoNotOptimize(pool.data());
  return res;
}

// Reads a whole file in one piece of its size.
inline std::pair<std::unique_ptr<char[]>, size_t> read(const char* path) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return {nullptr, 0};
  struct stat st {};
  ::fstat(fd, &st);
  size_t size = size_t(st.st_size);
  // The buffer is left unfilled to save a pass over it, and no terminator is written, so callers
  // must use the returned size.
  auto buf = std::make_unique_for_overwrite<char[]>(size + 1);
  size_t got = 0;
  ssize_t n;
  while (got < size && (n = ::read(fd, buf.get() + got, size - got)) > 0) got += size_t(n);
  ::close(fd);
  return {std::move(buf), got};
}

// The child process: load the file and print the figures the way the gcoder program does.
inline int child_main(const char* path) {
  auto [buf, size] = read(path);
  // Null means the file could not be opened; an empty file still has a buffer and is loaded.
  if (!buf) return 1;
  Result r = load(buf.get(), size);
  long s = long(r.seconds);
  std::printf("X: %.2f - %.2f\nY: %.2f - %.2f\nFilament used: %.2fmm\nNumber of layers: %zu\nSeconds: %ld\n", r.xmin,
              r.xmax, r.ymin, r.ymax, r.filament, r.layers, s);
  return 0;
}

}  // namespace tight
