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
  size_t extra = 0;
  for (size_t i = from; i < layers.size(); ++i) extra += bytes_of(static_cast<const Layer&>(*layers[i]));
  if (buffer.reserve(extra)) from = 0;
  for (size_t i = from; i < layers.size(); ++i) append(buffer, static_cast<const Layer&>(*layers[i]));
}

// The count after move k from the uploaded layers' per-move counts (k = 0: nothing).
template <class Layer, class Member>
uint32_t count_after(const std::vector<std::shared_ptr<const detail::LayerBase>>& layers, uint32_t k, Member member) {
  if (k == 0 || layers.empty()) return 0;
  auto it = std::upper_bound(layers.begin(), layers.end(), k,
                             [](uint32_t m, const auto& layer) { return m < layer->first_move; });
  if (it == layers.begin()) return 0;
  auto& l = static_cast<const Layer&>(**std::prev(it));
  auto& counts = l.*member;
  return counts[std::min<size_t>(k - l.first_move, counts.size() - 1)];
}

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
  MatrixScope scope(glm::dmat4(1.0), &projection);
  display(modelview);
}

// ---------------------------------------------------------------------------------------------

namespace {
// The path vertices of a layer: each move's are those after the count of the move before.
size_t path_vertices(const PathLayer& l) { return l.count_print_vertices.back() - l.vertex_base; }

// Each path vertex in its tool's colour, for layers [from, end): the colour of the move that made
// it (from the layer's slice, so the vertex arrays need not be at hand).
void upload_path_colors(GrowingBuffer& buffer, const std::vector<std::shared_ptr<const detail::LayerBase>>& layers,
                        size_t from, const std::array<Rgba8, 6>& tools, std::vector<Rgba8>& scratch) {
  upload<PathLayer>(
      buffer, layers, from, [](const PathLayer& l) { return path_vertices(l) * sizeof(Rgba8); },
      [&](GrowingBuffer& b, const PathLayer& l) {
        scratch.resize(path_vertices(l));
        auto moves = l.slice->moves();
        uint32_t at = 0;
        for (size_t k = 0; k < moves.size(); ++k) {
          const uint32_t end = l.count_print_vertices[k] - l.vertex_base;
          std::fill(scratch.begin() + at, scratch.begin() + end, tools[std::min<size_t>(moves[k].tool, 4)]);
          at = end;
        }
        b.append(scratch.data(), scratch.size() * sizeof(Rgba8));
      });
}

unsigned tool_count(uint8_t tools) { return unsigned(__builtin_popcount(tools)); }
}  // namespace

// The solid model's buffers. With one tool every path vertex has its colour: there is no colour
// buffer, the tool's colour is set for the draw.
struct GcodeModel::Gpu : detail::GpuState {
  GrowingBuffer vertices{GL_ARRAY_BUFFER}, colors{GL_ARRAY_BUFFER}, indices{GL_ELEMENT_ARRAY_BUFFER},
      lines{GL_ELEMENT_ARRAY_BUFFER}, travels{GL_ARRAY_BUFFER};
  uint8_t tools = 0;      // the tools of the uploaded layers
  size_t coloured = 0;    // layers whose colours are in `colors`
  std::vector<Rgba8> scratch;
  std::vector<uint32_t> index_scratch;
  void release() override {
    vertices.release(), colors.release(), indices.release(), lines.release(), travels.release();
  }
  void fit() { vertices.fit(), colors.fit(), indices.fit(), lines.fit(), travels.fit(); }
  bool held() const override {
    return vertices.held() || colors.held() || indices.held() || lines.held() || travels.held();
  }
  // The one tool's number, when there is one.
  std::optional<size_t> one_tool() const {
    if (tool_count(tools) != 1) return std::nullopt;
    return size_t(__builtin_ctz(tools));
  }
};

std::shared_ptr<detail::GpuState> GcodeModel::make_gpu() const { return std::make_shared<Gpu>(); }

void GcodeModel::drop_arrays(const detail::LayerBase& base) const {
  auto& l = static_cast<const PathLayer&>(base);
  l.vertices = {};
  l.travels = {};
  l.storage.reset();
}

GcodeModel::~GcodeModel() = default;

void GcodeModel::init() {
  size_t from = take_new_layers();
  Gpu& g = static_cast<Gpu&>(*gpu_);
  const auto& uploaded = g.layers;
  upload<PathLayer>(
      g.vertices, uploaded, from, [](const PathLayer& l) { return l.vertices.size() * sizeof(PathVertex); },
      [](GrowingBuffer& b, const PathLayer& l) {
        b.append(l.vertices.data(), l.vertices.size() * sizeof(PathVertex));
      });
  for (size_t i = from; i < uploaded.size(); ++i) g.tools |= static_cast<const PathLayer&>(*uploaded[i]).tools;
  if (tool_count(g.tools) > 1) {
    upload_path_colors(g.colors, uploaded, g.coloured, palette(*this, true), g.scratch);
    g.coloured = uploaded.size();
  }
  auto drawn = [](const PathLayer& l) {
    return l.count_draw_indices.empty() ? 0 : l.count_draw_indices.back() - l.draw_base;
  };
  upload<PathLayer>(
      g.indices, uploaded, from, [&](const PathLayer& l) { return drawn(l) * sizeof(uint32_t); },
      [&](GrowingBuffer& b, const PathLayer& l) {
        g.index_scratch.clear();
        draw_indices(l, g.index_scratch);
        b.append(g.index_scratch.data(), g.index_scratch.size() * sizeof(uint32_t));
      });
  auto lined = [](const PathLayer& l) {
    return l.count_line_indices.empty() ? 0 : l.count_line_indices.back() - l.line_base;
  };
  upload<PathLayer>(
      g.lines, uploaded, from, [&](const PathLayer& l) { return lined(l) * sizeof(uint32_t); },
      [&](GrowingBuffer& b, const PathLayer& l) {
        g.index_scratch.clear();
        line_indices(l, g.index_scratch);
        b.append(g.index_scratch.data(), g.index_scratch.size() * sizeof(uint32_t));
      });
  upload<PathLayer>(
      g.travels, uploaded, from, [](const PathLayer& l) { return l.travels.size() * sizeof(float); },
      [](GrowingBuffer& b, const PathLayer& l) { b.append(l.travels.data(), l.travels.size() * sizeof(float)); });
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  if (finish_upload(from < uploaded.size())) {
    g.fit();
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    release_arrays();
  }
}

void GcodeModel::update_colors() {
  // the colour buffer alone is made again, for the layers uploaded so far (with one tool there is
  // none: its colour is read at each draw)
  Gpu& g = static_cast<Gpu&>(*gpu_);
  if (tool_count(g.tools) <= 1) return;
  g.colors.release();
  upload_path_colors(g.colors, g.layers, 0, palette(*this, true), g.scratch);
  g.coloured = g.layers.size();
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
  glBindBuffer(GL_ARRAY_BUFFER, g.vertices.id);
  glVertexPointer(3, GL_FLOAT, sizeof(PathVertex), nullptr);
  glNormalPointer(GL_BYTE, sizeof(PathVertex), reinterpret_cast<const void*>(offsetof(PathVertex, nx)));
  std::optional<Rgba8> one_tool;
  if (auto tool = g.one_tool()) {
    one_tool = palette(*this, true)[*tool];
  } else {
    glBindBuffer(GL_ARRAY_BUFFER, g.colors.id);
    glColorPointer(4, GL_UNSIGNED_BYTE, 0, nullptr);
  }
  // while the view moves (or the model still comes in) the boxes' top edges stand for them
  const bool quick = moving || !(g.complete || uploaded_all());
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, quick ? g.lines.id : g.indices.id);
  auto member = quick ? &PathLayer::count_line_indices : &PathLayer::count_draw_indices;
  auto draw = [&](const MoveRange& r) {
    uint32_t i0 = count_after<PathLayer>(uploaded, r.first - 1, member);
    uint32_t i1 = count_after<PathLayer>(uploaded, r.last, member);
    uint32_t v0 = count_after<PathLayer>(uploaded, r.first - 1, &PathLayer::count_print_vertices);
    uint32_t v1 = count_after<PathLayer>(uploaded, r.last, &PathLayer::count_print_vertices);
    if (i1 <= i0) return;
    use_shade(r.shade, *this, one_tool);
    // the first indices of a range may close the tube of the move before it
    GLuint lo = v0 >= 4 ? v0 - 4 : 0, hi = std::max(v1, lo + 1) - 1;
    glDrawRangeElements(quick ? GL_LINES : GL_TRIANGLES, lo, hi, GLsizei(i1 - i0), GL_UNSIGNED_INT,
                        reinterpret_cast<const void*>(size_t(i0) * sizeof(uint32_t)));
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
