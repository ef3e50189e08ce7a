// The GL side of the actors: buffers that grow as layers arrive, and drawing by index ranges.
// Everything here runs on the GUI thread with the view's context current.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include <glm/gtc/type_ptr.hpp>

#include "ambrel/gl/actors.hpp"

namespace ambrel::gl {

namespace {

constexpr size_t MIN_BUFFER_BYTES = 64 * 1024;
constexpr GLfloat CURRENT_LINE_WIDTH = 2.0f;

// Whether the context copies between buffer objects itself (OpenGL 3.1 or ARB_copy_buffer).
bool can_copy_buffers() {
  // A null string from glGetString fails its test here and counts as no support.
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  int major = 0, minor = 0;
  if (version && std::sscanf(version, "%d.%d", &major, &minor) == 2 && (major > 3 || (major == 3 && minor >= 1)))
    return true;
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  return extensions && std::strstr(extensions, "GL_ARB_copy_buffer");
}

// A buffer object that layers are appended to. Its capacity at least doubles when it runs out.
// What it holds moves into the bigger buffer inside GL, so no layer is worked out or sent again
// (an upload stays bounded by what it adds); without buffer copies everything is appended
// again, which the doubling keeps to a constant factor of the total.
struct GrowingBuffer {
  GLenum target;
  GLuint id = 0;
  size_t used = 0, capacity = 0;

  explicit GrowingBuffer(GLenum t) : target(t) {}
  // Room for `extra` more bytes; true when the buffer was made anew, empty (everything must be
  // appended again).
  bool reserve(size_t extra) {
    if (id && used + extra <= capacity) return false;
    size_t cap = std::max({used + extra, 2 * capacity, MIN_BUFFER_BYTES});
    static const bool copies = can_copy_buffers();
    if (id && used > 0 && copies) {
      move_to_buffer_of(cap);
      return false;
    }
    if (!id) glGenBuffers(1, &id);
    glBindBuffer(target, id);
    glBufferData(target, GLsizeiptr(cap), nullptr, GL_STATIC_DRAW);
    capacity = cap;
    used = 0;
    return true;
  }
  // Gives back the room the doubling left unused (once nothing more will be appended): the
  // content moves into a buffer of its own size inside GL. Without buffer copies it stays.
  void fit() {
    static const bool copies = can_copy_buffers();
    if (!id || used == 0 || used == capacity || !copies) return;
    move_to_buffer_of(used);
  }
  void append(const void* data, size_t bytes) {
    if (!bytes) return;
    glBindBuffer(target, id);
    glBufferSubData(target, GLintptr(used), GLsizeiptr(bytes), data);
    used += bytes;
  }
  bool held() const { return id != 0; }
  void release() {
    if (id) glDeleteBuffers(1, &id);
    id = 0;
    used = capacity = 0;
  }

 private:
  // Moves what the buffer holds into a new one of `bytes` (at least `used`) inside GL, which
  // takes the old one's place.
  void move_to_buffer_of(size_t bytes) {
    GLuint next = 0;
    glGenBuffers(1, &next);
    glBindBuffer(GL_COPY_WRITE_BUFFER, next);
    glBufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(bytes), nullptr, GL_STATIC_DRAW);
    glBindBuffer(GL_COPY_READ_BUFFER, id);
    glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, GLsizeiptr(used));
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    glDeleteBuffers(1, &id);
    id = next;
    capacity = bytes;
  }
};

using Rgba8 = std::array<uint8_t, 4>;

Rgba8 to_rgba8(const Color& c, bool opaque) {
  // The clamp comes before the cast so that a component outside 0 to 1 cannot wrap; 0.5 becomes
  // 127.5 and rounds to 128.
  auto b = [](float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  return {b(c[0]), b(c[1]), b(c[2]), opaque ? uint8_t(255) : b(c[3])};
}

// The tools' colours (0 ... 4), then the travel colour, as the colour arrays hold them.
std::array<Rgba8, 6> palette(const detail::ModelBase& m, bool opaque) {
  return {to_rgba8(m.color_tool0, opaque), to_rgba8(m.color_tool1, opaque), to_rgba8(m.color_tool2, opaque),
          to_rgba8(m.color_tool3, opaque), to_rgba8(m.color_tool4, opaque), to_rgba8(m.color_travel, opaque)};
}

// Colours a range is drawn in: each vertex its own (the colour array, or `one_tool` when every
// vertex has that colour), or one shade.
void use_shade(Shade shade, const detail::ModelBase& m, const std::optional<Rgba8>& one_tool = std::nullopt) {
  if (shade == Shade::tools || shade == Shade::ahead) {
    if (one_tool) {
      glDisableClientState(GL_COLOR_ARRAY);
      glColor4ub((*one_tool)[0], (*one_tool)[1], (*one_tool)[2], (*one_tool)[3]);
    } else {
      glEnableClientState(GL_COLOR_ARRAY);
    }
    return;
  }
  glDisableClientState(GL_COLOR_ARRAY);
  const Color& c = shade == Shade::printed   ? m.color_printed
                   : shade == Shade::current ? m.color_current
                                             : m.color_current_printed;
  glColor4fv(c.data());
}

// Draws the faint ranges of a plan (Shade::ahead, last in it) over what is drawn: a first pass
// only marks the depth of their nearest surface, the second blends that surface alone at the
// model's opacity, so that any number of layers above the printed part veils it once.
template <class Draw>
void draw_ahead(const std::vector<MoveRange>& plan, float opacity, Draw draw) {
  auto ahead = std::find_if(plan.begin(), plan.end(), [](const MoveRange& r) { return r.shade == Shade::ahead; });
  if (ahead == plan.end()) return;
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  for (auto r = ahead; r != plan.end(); ++r)
    if (r->shade == Shade::ahead) draw(*r);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDepthMask(GL_FALSE);
  glBlendColor(0, 0, 0, std::clamp(opacity, 0.0f, 1.0f));
  glBlendFunc(GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA);
  for (auto r = ahead; r != plan.end(); ++r)
    if (r->shade == Shade::ahead) draw(*r);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDepthMask(GL_TRUE);
}

// Appends the arrays of layers [from, end) to a buffer, remaking it first when it must grow.
template <class Layer, class Bytes, class Append>
void upload(GrowingBuffer& buffer, const std::vector<std::shared_ptr<const detail::LayerBase>>& layers, size_t from,
            Bytes bytes_of, Append append) {
  // bytes_of must give exactly what append sends for a layer, as the buffer is sized from it
  // before anything is written.
  size_t extra = 0;
  for (size_t i = from; i < layers.size(); ++i) extra += bytes_of(static_cast<const Layer&>(*layers[i]));
  // A remade buffer is empty, so the layers before `from` have to go in again. `from` is a local
  // copy, so each buffer restarts independently of the others.
  if (buffer.reserve(extra)) from = 0;
  for (size_t i = from; i < layers.size(); ++i) append(buffer, static_cast<const Layer&>(*layers[i]));
}

// The count after move k from the uploaded layers' per-move counts (k = 0: nothing).
template <class Layer, class Member>
uint32_t count_after(const std::vector<std::shared_ptr<const detail::LayerBase>>& layers, uint32_t k, Member member) {
  // The counts are running totals over the whole model, so the difference of two of them is a span
  // in the buffers whichever layers the moves lie in.
  if (k == 0 || layers.empty()) return 0;
  // Finds the first layer that starts after k and steps back one. With layers starting at moves 1,
  // 11 and 21, k = 15 stops at the third, steps back to the second and reads counts[4].
  auto it = std::upper_bound(layers.begin(), layers.end(), k,
                             [](uint32_t m, const auto& layer) { return m < layer->first_move; });
  if (it == layers.begin()) return 0;
  auto& l = static_cast<const Layer&>(**std::prev(it));
  auto& counts = l.*member;
  return counts[std::min<size_t>(k - l.first_move, counts.size() - 1)];
}

// Saves the GL matrices for the life of the object and loads the given ones. A null projection
// leaves the projection stack untouched. Either way modelview is the current matrix mode
// afterwards, which the glTranslated calls in display() rely on.
struct MatrixScope {
  MatrixScope(const glm::dmat4& modelview, const glm::dmat4* projection) : projection(projection) {
    if (projection) {
      glMatrixMode(GL_PROJECTION);
      glPushMatrix();
      glLoadMatrixd(glm::value_ptr(*projection));
    }
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadMatrixd(glm::value_ptr(modelview));
  }
  ~MatrixScope() {
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    if (projection) {
      glMatrixMode(GL_PROJECTION);
      glPopMatrix();
      glMatrixMode(GL_MODELVIEW);
    }
  }
  const glm::dmat4* projection;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

void Platform::display(const glm::dmat4& modelview) const {
  MatrixScope scope(modelview, nullptr);
  glDisable(GL_LIGHTING);  // plain lines: lit, they would come out in the light's colour
  glTranslated(xoffset, yoffset, zoffset);
  glBegin(GL_LINES);
  for (const Line& l : lines_) {
    const Color& c = l.role == Role::major          ? color_major
                     : l.role == Role::intermediate ? color_intermediate
                                                    : color_minor;
    glColor4fv(c.data());
    glVertex3f(l.x1, l.y1, 0);
    glVertex3f(l.x2, l.y2, 0);
  }
  glEnd();
}

void Platform::render(const glm::dmat4& modelview, const glm::dmat4& projection) const {
  // The identity is only a placeholder, as display() loads modelview over it; the scope is here
  // for the projection.
  MatrixScope scope(glm::dmat4(1.0), &projection);
  display(modelview);
}

// ---------------------------------------------------------------------------------------------

namespace {
unsigned tool_count(uint8_t tools) { return unsigned(__builtin_popcount(tools)); }
}  // namespace

// The solid model's buffers: the paths in chunks of at most 65536 vertices, each with its own
// vertex buffer and its triangle and line lists as 16-bit vertex numbers within the chunk, so that
// a list takes half the room and no buffer ever grows (or is copied) while a file comes in. A chunk
// that starts inside a path begins with a copy of the section before, which its first box joins.
// With one tool every path vertex has its colour: there are no colour buffers, the tool's colour is
// set for the draw. Travels are one buffer of lines.
struct GcodeModel::Gpu : detail::GpuState {
  static constexpr uint32_t CHUNK_VERTICES = 65536, CHUNK_TRIANGLE_INDICES = 6 * 65536,
                            CHUNK_LINE_INDICES = 65536 / 2;
  struct Chunk {
    GLuint vertices = 0, colors = 0, triangles = 0, lines = 0;
    uint32_t base = 0;                   // the model's vertex number of its vertex 0
    uint32_t count = 0;                  // vertices
    uint32_t triangle_first = 0, triangle_count = 0;  // the model's drawn indices it holds
    uint32_t line_first = 0, line_count = 0;
  };
  std::vector<Chunk> chunks;
  GrowingBuffer travels{GL_ARRAY_BUFFER};
  uint8_t tools = 0;  // the tools of the uploaded layers
  bool coloured = false;  // the chunks have colour buffers
  uint32_t triangles_total = 0, lines_total = 0;
  std::array<PathVertex, 4> last_section{};  // the section uploaded last
  // staged for the open chunk, not yet sent
  std::vector<PathVertex> vertex_stage;
  std::vector<uint16_t> triangle_stage, line_stage;
  std::vector<Rgba8> scratch;

  void release() override {
    for (Chunk& c : chunks) {
      GLuint ids[4] = {c.vertices, c.colors, c.triangles, c.lines};
      glDeleteBuffers(4, ids);
    }
    chunks.clear();
    travels.release();
  }
  void fit() { travels.fit(); }
  bool held() const override { return !chunks.empty() || travels.held(); }
  // The one tool's number, when there is one.
  std::optional<size_t> one_tool() const {
    if (tool_count(tools) != 1) return std::nullopt;
    return size_t(__builtin_ctz(tools));
  }

  // Appends the sections of a layer.
  void add(const PathLayer& l) {
    for (size_t s = 0; s + 3 < l.vertices.size(); s += 4) {
      const SectionJoin join = l.vertices[s].join();
      const uint32_t v = l.vertex_base + uint32_t(s);
      const uint32_t triangles = join == SectionJoin::start ? 6 : join == SectionJoin::joint ? 24
                                 : join == SectionJoin::turn ? 12 : 30;
      const uint32_t lines = join == SectionJoin::joint || join == SectionJoin::end ? 2 : 0;
      if (chunks.empty() || chunks.back().count + 4 > CHUNK_VERTICES ||
          chunks.back().triangle_count + triangles > CHUNK_TRIANGLE_INDICES ||
          chunks.back().line_count + lines > CHUNK_LINE_INDICES)
        open_chunk(v, join != SectionJoin::start);
      Chunk& c = chunks.back();
      vertex_stage.insert(vertex_stage.end(), l.vertices.begin() + long(s), l.vertices.begin() + long(s) + 4);
      std::copy_n(l.vertices.begin() + long(s), 4, last_section.begin());
      const uint16_t w = uint16_t(v - c.base), a = uint16_t(w - 4);
      switch (join) {
        case SectionJoin::start:
          triangle_stage.insert(triangle_stage.end(), {w, uint16_t(w + 3), uint16_t(w + 2), uint16_t(w + 2),
                                                       uint16_t(w + 1), w});
          break;
        case SectionJoin::end:
          triangle_stage.insert(triangle_stage.end(), {uint16_t(w + 3), w, uint16_t(w + 1), uint16_t(w + 1),
                                                       uint16_t(w + 2), uint16_t(w + 3)});
          [[fallthrough]];
        case SectionJoin::joint:
          box16(a, w);
          break;
        case SectionJoin::turn:
          triangle_stage.insert(triangle_stage.end(),
                                {a, uint16_t(a + 1), uint16_t(w + 1), uint16_t(w + 2), uint16_t(w + 1), uint16_t(a + 1),
                                 uint16_t(a + 2), uint16_t(a + 3), uint16_t(w + 3), w, uint16_t(w + 3), uint16_t(a + 3)});
          break;
      }
      if (lines) line_stage.insert(line_stage.end(), {a, w});
      c.count += 4;
      c.triangle_count += triangles;
      c.line_count += lines;
      triangles_total += triangles;
      lines_total += lines;
    }
  }
  // Sends what is staged for the open chunk.
  void flush() {
    if (chunks.empty()) return;
    Chunk& c = chunks.back();
    auto send = [](GLenum target, GLuint id, size_t at, const void* data, size_t bytes) {
      if (!bytes) return;
      glBindBuffer(target, id);
      glBufferSubData(target, GLintptr(at), GLsizeiptr(bytes), data);
    };
    send(GL_ARRAY_BUFFER, c.vertices, (c.count - vertex_stage.size()) * sizeof(PathVertex), vertex_stage.data(),
         vertex_stage.size() * sizeof(PathVertex));
    send(GL_ELEMENT_ARRAY_BUFFER, c.triangles, (c.triangle_count - triangle_stage.size()) * sizeof(uint16_t),
         triangle_stage.data(), triangle_stage.size() * sizeof(uint16_t));
    send(GL_ELEMENT_ARRAY_BUFFER, c.lines, (c.line_count - line_stage.size()) * sizeof(uint16_t), line_stage.data(),
         line_stage.size() * sizeof(uint16_t));
    vertex_stage.clear(), triangle_stage.clear(), line_stage.clear();
  }
  // Each vertex of chunk c in the colour of the move that made it (from the layers' slices).
  void colour(Chunk& c, const std::array<Rgba8, 6>& palette) {
    if (!c.colors) {
      glGenBuffers(1, &c.colors);
      glBindBuffer(GL_ARRAY_BUFFER, c.colors);
      glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(CHUNK_VERTICES * sizeof(Rgba8)), nullptr, GL_STATIC_DRAW);
    }
    scratch.assign(c.count, palette[0]);
    const uint32_t end = c.base + c.count;
    auto it = std::upper_bound(layers.begin(), layers.end(), c.base, [](uint32_t v, const auto& layer) {
      return v < static_cast<const PathLayer&>(*layer).vertex_base;
    });
    if (it != layers.begin()) --it;
    for (; it != layers.end(); ++it) {
      auto& l = static_cast<const PathLayer&>(**it);
      if (l.vertex_base >= end) break;
      auto moves = l.slice->moves();
      uint32_t from = l.vertex_base;
      for (size_t k = 0; k < moves.size(); ++k) {
        const uint32_t to = l.count_print_vertices[k];
        const uint32_t a = std::max(from, c.base), b = std::min(to, end);
        if (a < b)
          std::fill(scratch.begin() + (a - c.base), scratch.begin() + (b - c.base),
                    palette[std::min<size_t>(moves[k].tool, 4)]);
        from = to;
      }
    }
    glBindBuffer(GL_ARRAY_BUFFER, c.colors);
    glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(c.count * sizeof(Rgba8)), scratch.data());
  }

 private:
  void box16(uint16_t a, uint16_t v) {
    triangle_stage.insert(triangle_stage.end(),
                          {a, uint16_t(a + 1), uint16_t(v + 1), uint16_t(v + 1), v, a,
                           uint16_t(a + 1), uint16_t(a + 2), uint16_t(v + 2), uint16_t(v + 2), uint16_t(v + 1), uint16_t(a + 1),
                           uint16_t(a + 2), uint16_t(a + 3), uint16_t(v + 3), uint16_t(v + 3), uint16_t(v + 2), uint16_t(a + 2),
                           uint16_t(a + 3), a, v, v, uint16_t(v + 3), uint16_t(a + 3)});
  }
  // A new chunk from section v on; `joined` when that section's box reaches back to the one before.
  void open_chunk(uint32_t v, bool joined) {
    flush();
    Chunk c;
    c.triangle_first = triangles_total;
    c.line_first = lines_total;
    GLuint ids[3];
    glGenBuffers(3, ids);
    c.vertices = ids[0], c.triangles = ids[1], c.lines = ids[2];
    glBindBuffer(GL_ARRAY_BUFFER, c.vertices);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(CHUNK_VERTICES * sizeof(PathVertex)), nullptr, GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, c.triangles);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(CHUNK_TRIANGLE_INDICES * sizeof(uint16_t)), nullptr,
                 GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, c.lines);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(CHUNK_LINE_INDICES * sizeof(uint16_t)), nullptr, GL_STATIC_DRAW);
    c.base = v;
    if (joined && v >= 4) {
      c.base = v - 4;
      vertex_stage.assign(last_section.begin(), last_section.end());
      c.count = 4;
    }
    chunks.push_back(c);
  }
};

std::shared_ptr<detail::GpuState> GcodeModel::make_gpu() const { return std::make_shared<Gpu>(); }

void GcodeModel::drop_arrays(const detail::LayerBase& base) const {
  auto& l = static_cast<const PathLayer&>(base);
  l.vertices = {};
  l.travels = {};
  l.storage.reset();
}

// Frees no GL buffers, as GrowingBuffer has no destructor; release_gl() does that and has to run
// while the context is current.
GcodeModel::~GcodeModel() = default;

void GcodeModel::init() {
  size_t from = take_new_layers();
  Gpu& g = static_cast<Gpu&>(*gpu_);
  const auto& uploaded = g.layers;
  const size_t chunks_before = g.chunks.size();
  for (size_t i = from; i < uploaded.size(); ++i) {
    auto& l = static_cast<const PathLayer&>(*uploaded[i]);
    g.tools |= l.tools;
    g.add(l);
  }
  g.flush();
  if (tool_count(g.tools) > 1) {
    // the chunks this step touched, or all when the model has just got its second tool
    const auto colours = palette(*this, true);
    for (size_t c = g.coloured ? (chunks_before ? chunks_before - 1 : 0) : 0; c < g.chunks.size(); ++c)
      g.colour(g.chunks[c], colours);
    g.coloured = true;
  }
  upload<PathLayer>(
      g.travels, uploaded, from, [](const PathLayer& l) { return l.travels.size() * sizeof(float); },
      [](GrowingBuffer& b, const PathLayer& l) { b.append(l.travels.data(), l.travels.size() * sizeof(float)); });
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  if (finish_upload(from < uploaded.size())) {
    g.fit();
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    release_arrays();
  }
}

void GcodeModel::update_colors() {
  // the colour buffers alone are made again (with one tool there are none: its colour is read at
  // each draw)
  Gpu& g = static_cast<Gpu&>(*gpu_);
  if (tool_count(g.tools) <= 1) return;
  const auto colours = palette(*this, true);
  for (auto& c : g.chunks) g.colour(c, colours);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void GcodeModel::display(const glm::dmat4& modelview) const {
  const Gpu& g = static_cast<const Gpu&>(*gpu_);
  const auto& uploaded = g.layers;
  if (uploaded.empty()) return;
  MatrixScope scope(modelview, nullptr);
  glTranslated(offset_x, offset_y, 0);
  auto stops = gpu_stops();
  uint32_t l = layers_loaded(), n = num_layers_to_draw();

  glEnableClientState(GL_VERTEX_ARRAY);
  if (display_travels) {
    if (auto moves = plan_travels(stops, n, l, only_current)) {
      uint32_t a = count_after<PathLayer>(uploaded, moves->first - 1, &PathLayer::count_travel_indices);
      uint32_t b = count_after<PathLayer>(uploaded, moves->second, &PathLayer::count_travel_indices);
      if (b > a) {
        glDisable(GL_LIGHTING);
        glBindBuffer(GL_ARRAY_BUFFER, g.travels.id);
        glVertexPointer(3, GL_FLOAT, 0, nullptr);
        glColor4fv(color_travel.data());
        glDrawArrays(GL_LINES, GLint(a), GLsizei(b - a));
      }
    }
  }

  static const GLfloat specular[4] = {1, 1, 1, 1}, emission[4] = {0, 0, 0, 0};
  glEnable(GL_LIGHTING);
  glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
  glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, emission);
  glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 50);
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  glEnable(GL_COLOR_MATERIAL);
  glEnableClientState(GL_NORMAL_ARRAY);
  std::optional<Rgba8> one_tool;
  if (auto tool = g.one_tool()) one_tool = palette(*this, true)[*tool];
  // while the view moves (or the model still comes in) the boxes' top edges stand for them
  const bool quick = moving || !(g.complete || uploaded_all());
  auto member = quick ? &PathLayer::count_line_indices : &PathLayer::count_draw_indices;
  auto draw = [&](const MoveRange& r) {
    const uint32_t i0 = count_after<PathLayer>(uploaded, r.first - 1, member);
    const uint32_t i1 = count_after<PathLayer>(uploaded, r.last, member);
    if (i1 <= i0) return;
    use_shade(r.shade, *this, one_tool);
    // the chunks holding indices i0 ... i1 - 1, each drawn from its own buffers
    auto first_of = [&](const Gpu::Chunk& c) { return quick ? c.line_first : c.triangle_first; };
    auto it = std::upper_bound(g.chunks.begin(), g.chunks.end(), i0,
                               [&](uint32_t i, const Gpu::Chunk& c) { return i < first_of(c); });
    if (it != g.chunks.begin()) --it;
    for (; it != g.chunks.end() && first_of(*it) < i1; ++it) {
      const Gpu::Chunk& c = *it;
      const uint32_t first = first_of(c), count = quick ? c.line_count : c.triangle_count;
      const uint32_t a = std::max(i0, first), b = std::min(i1, first + count);
      if (a >= b || c.count == 0) continue;
      glBindBuffer(GL_ARRAY_BUFFER, c.vertices);
      glVertexPointer(3, GL_FLOAT, sizeof(PathVertex), nullptr);
      glNormalPointer(GL_BYTE, sizeof(PathVertex), reinterpret_cast<const void*>(offsetof(PathVertex, nx)));
      if (!one_tool) {
        glBindBuffer(GL_ARRAY_BUFFER, c.colors);
        glColorPointer(4, GL_UNSIGNED_BYTE, 0, nullptr);
      }
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, quick ? c.lines : c.triangles);
      glDrawRangeElements(quick ? GL_LINES : GL_TRIANGLES, 0, c.count - 1, GLsizei(b - a), GL_UNSIGNED_SHORT,
                          reinterpret_cast<const void*>(size_t(a - first) * sizeof(uint16_t)));
    }
  };
  auto plan = fade_layers_above(plan_paths(stops, n, l, printed_until, only_current), stops, n, l, printed_until);
  for (const MoveRange& r : plan)
    if (r.shade != Shade::ahead) draw(r);
  draw_ahead(plan, ahead_opacity, draw);
  glDisableClientState(GL_COLOR_ARRAY);
  glDisableClientState(GL_NORMAL_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  glDisable(GL_LIGHTING);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void detail::ModelBase::render(const glm::dmat4& modelview, const glm::dmat4& projection) const {
  MatrixScope scope(glm::dmat4(1.0), &projection);
  display(modelview);
}

// ---------------------------------------------------------------------------------------------

struct GcodeModelLight::Gpu : detail::GpuState {
  GrowingBuffer vertices{GL_ARRAY_BUFFER}, colors{GL_ARRAY_BUFFER};
  std::vector<Rgba8> scratch;
  void release() override { vertices.release(), colors.release(); }
  bool held() const override { return vertices.held() || colors.held(); }
};

std::shared_ptr<detail::GpuState> GcodeModelLight::make_gpu() const { return std::make_shared<Gpu>(); }

void GcodeModelLight::drop_arrays(const detail::LayerBase& base) const {
  auto& l = static_cast<const LineLayer&>(base);
  l.vertices = {};
  l.classes = {};
  l.storage.reset();
}

GcodeModelLight::~GcodeModelLight() = default;

namespace {
// Both vertices of each line in the colour of its move (from the layer's slice): its tool's, or
// the travel colour.
void upload_line_colors(GrowingBuffer& buffer, const std::vector<std::shared_ptr<const detail::LayerBase>>& layers,
                        size_t from, const std::array<Rgba8, 6>& palette, std::vector<Rgba8>& scratch) {
  auto vertices = [](const LineLayer& l) { return size_t(l.count_vertices.back() - l.vertex_base); };
  upload<LineLayer>(
      buffer, layers, from, [&](const LineLayer& l) { return vertices(l) * sizeof(Rgba8); },
      [&](GrowingBuffer& b, const LineLayer& l) {
        scratch.resize(vertices(l));
        auto moves = l.slice->moves();
        uint32_t at = 0;
        for (size_t k = 0; k < moves.size(); ++k) {
          const uint32_t end = l.count_vertices[k] - l.vertex_base;
          const Rgba8& c = palette[moves[k].extruding() ? std::min<size_t>(moves[k].tool, 4) : 5];
          std::fill(scratch.begin() + at, scratch.begin() + end, c);
          at = end;
        }
        b.append(scratch.data(), scratch.size() * sizeof(Rgba8));
      });
}
}  // namespace

void GcodeModelLight::init() {
  size_t from = take_new_layers();
  Gpu& g = static_cast<Gpu&>(*gpu_);
  upload<LineLayer>(
      g.vertices, g.layers, from, [](const LineLayer& l) { return l.vertices.size() * sizeof(float); },
      [](GrowingBuffer& b, const LineLayer& l) { b.append(l.vertices.data(), l.vertices.size() * sizeof(float)); });
  upload_line_colors(g.colors, g.layers, from, palette(*this, false), g.scratch);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  if (finish_upload(from < g.layers.size())) {
    g.vertices.fit(), g.colors.fit();
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    release_arrays();
  }
}

void GcodeModelLight::update_colors() {
  Gpu& g = static_cast<Gpu&>(*gpu_);
  g.colors.release();
  upload_line_colors(g.colors, g.layers, 0, palette(*this, false), g.scratch);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void GcodeModelLight::display(const glm::dmat4& modelview) const {
  const Gpu& g = static_cast<const Gpu&>(*gpu_);
  const auto& uploaded = g.layers;
  if (uploaded.empty()) return;
  MatrixScope scope(modelview, nullptr);
  glTranslated(offset_x, offset_y, 0);
  glDisable(GL_LIGHTING);
  glEnableClientState(GL_VERTEX_ARRAY);
  glBindBuffer(GL_ARRAY_BUFFER, g.vertices.id);
  glVertexPointer(3, GL_FLOAT, 0, nullptr);
  glBindBuffer(GL_ARRAY_BUFFER, g.colors.id);
  glColorPointer(4, GL_UNSIGNED_BYTE, 0, nullptr);
  GLfloat width = 1;
  glGetFloatv(GL_LINE_WIDTH, &width);
  auto draw = [&](const MoveRange& r) {
    uint32_t a = count_after<LineLayer>(uploaded, r.first - 1, &LineLayer::count_vertices);
    uint32_t b = count_after<LineLayer>(uploaded, r.last, &LineLayer::count_vertices);
    if (b <= a) return;
    bool current = r.shade == Shade::current || r.shade == Shade::current_printed;
    glLineWidth(current ? CURRENT_LINE_WIDTH : width);
    use_shade(r.shade, *this);
    glDrawArrays(GL_LINES, GLint(a), GLsizei(b - a));
  };
  const auto stops = gpu_stops();
  const uint32_t n = num_layers_to_draw(), l = layers_loaded();
  auto plan = fade_layers_above(plan_paths(stops, n, l, printed_until, only_current), stops, n, l, printed_until);
  for (const MoveRange& r : plan)
    if (r.shade != Shade::ahead) draw(r);
  draw_ahead(plan, ahead_opacity, draw);
  glLineWidth(width);
  glDisableClientState(GL_COLOR_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

}  // namespace ambrel::gl
