#include "ambrel/plate/stl_plate.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "ambrel/base/files.hpp"
#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/base/numbers.hpp"
#include "ambrel/base/text.hpp"
#include "ambrel/plate/message.hpp"

namespace ambrel {

namespace {

// Characters of a bad piece of a plate file quoted in an error message.
constexpr std::size_t kQuotedLimit = 40;

using plate_detail::message;

// The name as an OpenSCAD string literal's content.
std::string escape_scad_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One call's argument: a list of numbers, a single number or a name.
struct Literal {
  enum Kind { numbers, number, name } kind = numbers;
  std::vector<double> values;
  std::string text;
};

struct Call {
  std::string name;
  Literal argument;
};

// Reads the calls of one plate file line: NAME(LITERAL) NAME(LITERAL) ... with an optional
// ";" at the end. Nothing is evaluated: anything but a literal is refused.
class LineReader {
 public:
  LineReader(std::string_view text, int line, std::string_view file) : text_(text), line_(line), file_(file) {}

  std::vector<Call> calls() {
    std::vector<Call> out;
    for (;;) {
      skip_blanks();
      if (done()) break;
      if (peek() == ';') {
        ++pos_;
        skip_blanks();
        if (!done()) fail_at();
        break;
      }
      Call call;
      call.name = identifier();
      skip_blanks();
      expect('(');
      skip_blanks();
      call.argument = literal();
      skip_blanks();
      expect(')');
      out.push_back(std::move(call));
    }
    return out;
  }

  [[noreturn]] void fail(const std::string& reason) const {
    throw PlateError(message(TR("Line {} of {} is not an object placement: {}"), line_, file_, reason));
  }

 private:
  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_blanks() {
    while (!done() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }
  [[noreturn]] void fail_at() const {
    fail(message(TR("the text {} is not a literal value."), quoted_excerpt(text_.substr(pos_), kQuotedLimit)));
  }
  void expect(char c) {
    if (done() || peek() != c) fail_at();
    ++pos_;
  }
  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_number_char(char c) { return is_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'; }
  std::string identifier() {
    std::size_t start = pos_;
    while (!done() && (is_letter(peek()) || (pos_ > start && is_digit(peek())))) ++pos_;
    if (pos_ == start) fail_at();
    return std::string(text_.substr(start, pos_ - start));
  }
  double number() {
    std::size_t start = pos_;
    while (!done() && is_number_char(peek())) ++pos_;
    auto value = parse_double(text_.substr(start, pos_ - start));
    if (pos_ == start || !value || !std::isfinite(*value)) {
      pos_ = start;
      fail_at();
    }
    return *value;
  }
  std::string quoted() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (done()) fail(TR("a quoted name is not closed."));
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\\' && !done()) {
        char e = text_[pos_];
        // The escapes the writer makes; any other backslash is an ordinary character, so a
        // Windows path written without escapes reads as it stands.
        if (e == '\\' || e == '"' || e == 'n' || e == 'r' || e == 't') {
          ++pos_;
          out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
          continue;
        }
      }
      out += c;
    }
  }
  Literal literal() {
    Literal lit;
    if (done()) fail_at();
    if (peek() == '"') {
      lit.kind = Literal::name;
      lit.text = quoted();
    } else if (peek() == '[') {
      ++pos_;
      lit.kind = Literal::numbers;
      skip_blanks();
      if (!done() && peek() == ']') {
        ++pos_;
        return lit;
      }
      for (;;) {
        skip_blanks();
        lit.values.push_back(number());
        skip_blanks();
        if (!done() && peek() == ',') {
          ++pos_;
          continue;
        }
        expect(']');
        break;
      }
    } else {
      lit.kind = Literal::number;
      lit.values.push_back(number());
    }
    return lit;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_;
  std::string_view file_;
};

ScadPlacement read_placement(std::string_view text, int line, std::string_view file, const std::string& folder) {
  LineReader reader(text, line, file);
  const std::vector<Call> calls = reader.calls();
  const Call *translate = nullptr, *rotate = nullptr, *import = nullptr;
  for (const Call& call : calls) {
    if (call.name == "translate") {
      if (call.argument.kind != Literal::numbers || call.argument.values.size() < 2 || call.argument.values.size() > 3)
        reader.fail(TR("translate takes a list of two or three numbers."));
      if (!translate) translate = &call;  // the second one (the centre offset) is computed again
    } else if (call.name == "rotate") {
      if (call.argument.kind == Literal::name ||
          (call.argument.kind == Literal::numbers && call.argument.values.size() != 3))
        reader.fail(TR("rotate takes a list of three numbers or one angle."));
      if (rotate) reader.fail(TR("an object is turned by one rotate call."));
      rotate = &call;
    } else if (call.name == "import") {
      if (call.argument.kind != Literal::name) reader.fail(TR("import takes a quoted file name."));
      if (import) reader.fail(TR("a line imports one file."));
      import = &call;
    } else {
      reader.fail(message(TR("a plate file does not use {}."), call.name));
    }
  }
  if (!translate || !rotate || !import) reader.fail(TR("it needs a translate, a rotate and an import call."));
  ScadPlacement p;
  const auto& t = translate->argument.values;
  p.offsets = Vec3(t[0], t[1], t.size() > 2 ? t[2] : 0.0);
  p.rot = rotate->argument.values.back();
  p.filename = import->argument.text;
  if (p.filename.empty()) reader.fail(TR("import takes a quoted file name."));
  std::filesystem::path name(p.filename);
  p.path = folder.empty() || name.is_absolute() ? p.filename : (std::filesystem::path(folder) / name).string();
  p.line = line;
  return p;
}

// A file written in full under a name of its own beside its target, renamed into place by
// commit(); removed when it goes uncommitted.
class StagedFile {
 public:
  StagedFile(std::string target, std::string_view bytes) : target_(std::move(target)) {
    staged_ = make_file_named_like(target_ + ".XXXXXX");
    // a new file's usual permissions (mkstemp makes it 0600), or the target's own
    SaveOptions options;
    options.keep_mode = false;
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) options.mode = st.st_mode & 07777;
    if (std::error_code err = save_file_atomically(staged_, bytes, options)) fail(err.message());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!staged_.empty()) ::unlink(staged_.c_str());
    if (!backup_.empty()) ::unlink(backup_.c_str());
  }
  // Renames the file into place; with `keep_old`, the file it replaces stays linked under a
  // name of its own until restore() or the end.
  void commit(bool keep_old = false) {
    if (keep_old) {
      const std::string name = make_file_named_like(target_ + ".old.XXXXXX");
      ::unlink(name.c_str());
      if (::link(target_.c_str(), name.c_str()) == 0) backup_ = name;
      else if (errno != ENOENT) fail(std::strerror(errno));
    }
    if (::rename(staged_.c_str(), target_.c_str()) != 0) fail(std::strerror(errno));
    staged_.clear();
    committed_ = true;
  }
  // Puts back what commit(true) replaced (or removes the new file when nothing was there).
  void restore() {
    if (!committed_) return;
    if (!backup_.empty()) {
      ::rename(backup_.c_str(), target_.c_str());
      backup_.clear();
    } else {
      ::unlink(target_.c_str());
    }
    committed_ = false;
  }

 private:
  // Makes a new empty file from a mkstemp pattern (…XXXXXX) and returns its name.
  std::string make_file_named_like(const std::string& pattern) {
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = ::mkstemp(buffer.data());
    if (fd < 0) fail(std::strerror(errno));
    ::close(fd);
    return buffer.data();
  }
  [[noreturn]] void fail(const std::string& why) {
    if (!staged_.empty()) ::unlink(staged_.c_str());
    staged_.clear();
    throw PlateError(message(TR("Could not write {}: {}"), target_, why));
  }
  std::string target_, staged_, backup_;
  bool committed_ = false;
};

}  // namespace

bool stl_file_exists(const std::string& path) {
  std::error_code err;
  if (std::filesystem::exists(path, err)) return true;
  log_error(message(TR("Couldn't load non-existing file {}"), path));
  return false;
}

std::string scad_path_for(const std::string& stl_path) {
  std::filesystem::path path(stl_path);
  std::string name = path.filename().string();
  for (char& c : name)
    if (c == '.') c = '_';
  return (path.parent_path() / (name + ".scad")).string();
}

std::string scad_line(const PlatedObject& object) {
  const Vec3& o = object.offsets;
  const Vec3& c = object.centeroffset;
  return fmt::format("translate([{}, {}, {}])rotate([0, 0, {}])translate([{}, {}, {}])import(\"{}\");",
                     format_number(o.x()), format_number(o.y()), format_number(o.z()), format_number(object.rot),
                     format_number(c.x()), format_number(c.y()), format_number(c.z()),
                     escape_scad_string(object.filename));
}

std::vector<ScadPlacement> parse_scad(std::string_view text, const std::string& folder, std::string_view file_label) {
  std::string label = file_label.empty() ? std::string(TR("the plate file")) : std::string(file_label);
  std::vector<ScadPlacement> out;
  int number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (raw.find("stl") == std::string_view::npos) continue;
    std::string line(raw);
    std::erase(line, '\r');
    std::string_view body = trim_view(line);
    if (body.starts_with("//")) continue;  // a comment that names an STL file
    out.push_back(read_placement(body, number, label, folder));
  }
  return out;
}

std::vector<ScadPlacement> read_scad(const std::string& path) {
  FileText file = read_regular_file(path, kMaxScadFileBytes);
  if (!file.ok()) throw PlateError(message(TR("Could not load {}: {}"), path, file.problem.message));
  return parse_scad(file.text, std::filesystem::path(path).parent_path().string(), path);
}

void export_stl_plate(const std::vector<const MeshObject*>& objects, const std::string& path) {
  std::string scad;
  std::vector<Facet> facets;
  for (const MeshObject* object : objects) {
    scad += scad_line(*object);
    scad += '\n';
    stl placed = object->placed_mesh();
    facets.insert(facets.end(), placed.facets().begin(), placed.facets().end());
  }
  std::string image;
  try {
    image = binary_stl_image(facets);
  } catch (const StlError& e) {
    throw PlateError(message(TR("Could not write {}: {}"), path, e.what()));
  }
  // Both files are whole before either takes its name: the mesh goes in last, so a plate file
  // never names a placement the mesh beside it does not have from an export that failed.
  StagedFile scad_file(scad_path_for(path), scad);
  StagedFile stl_file(path, image);
  scad_file.commit(true);
  try {
    stl_file.commit();
  } catch (...) {
    scad_file.restore();
    throw;
  }
  log_info(message(TR("Wrote plate to {}"), path));
}

std::string write_stl_work_file(const std::vector<const MeshObject*>& objects, const std::string& folder) {
  std::string path = make_work_file(".stl", folder);
  try {
    export_stl_plate(objects, path);
  } catch (...) {
    remove_work_file(path);
    throw;
  }
  return path;
}

void log_rebasing(const std::string& name) { log_info(message(TR("Rebasing {}"), name)); }

void log_cutting(const std::string& name, int axis) {
  static constexpr const char* kAxes[] = {"X", "Y", "Z"};
  log_info(message(TR("Cutting {} alongside {} axis"), name, axis >= 0 && axis < 3 ? kAxes[axis] : "?"));
}

std::optional<PlatePick> pick_facet(const std::vector<std::pair<std::string, const MeshObject*>>& objects,
                                    const Vec3& near, const Vec3& far) {
  std::optional<PlatePick> best;
  for (const auto& [name, object] : objects) {
    if (!object->mesh) continue;
    // The ray meets the object as the 3D view draws it: turned, moved and scaled.
    const Mat4 placement = object->drawn_matrix();
    std::optional<std::size_t> facet;
    double distance = 0;
    if (std::abs(placement.determinant()) > 1e-12) {
      // Taken into the object's own coordinates, so the mesh is not moved; a scale stretches
      // lengths there, so the distance is measured again on the bed from the point hit.
      const Mat4 inverse = placement.inverse();
      const Vec3 n = (inverse * homogeneous(near)).head<3>(), f = (inverse * homogeneous(far)).head<3>();
      if (!object->mesh->intersect_box(n, f)) {
        log_debug(message(TR("Skipping {} for rebase search"), name));
        continue;
      }
      const stl::Pick pick = object->mesh->intersect(n, f);
      if (!pick.index) continue;
      const Vec3 at = n + (f - n).normalized() * pick.distance;
      facet = pick.index;
      distance = object->scale == Vec3::Ones() ? pick.distance : ((placement * homogeneous(at)).head<3>() - near).norm();
    } else {
      // A scale of zero flattens the object and has no inverse: the mesh is placed on the bed
      // instead (its facets keep their indices).
      const stl placed = object->mesh->transform(placement);
      if (!placed.intersect_box(near, far)) {
        log_debug(message(TR("Skipping {} for rebase search"), name));
        continue;
      }
      const stl::Pick pick = placed.intersect(near, far);
      if (!pick.index) continue;
      facet = pick.index;
      distance = pick.distance;
    }
    if (!best || distance < best->distance) best = PlatePick{name, *facet, distance};
  }
  return best;
}

MeshObject rebased_object(const MeshObject& object, std::size_t facet) {
  MeshObject out = object;
  out.mesh = std::make_shared<const stl>(object.mesh->rebase(facet));
  out.rot = 0;
  out.set_dims(out.mesh->dims());
  return out;
}

MeshObject cut_object(const MeshObject& object, int axis, int direction, double dist) {
  MeshObject out = object;
  // The cut mesh is in bed coordinates; its own box centre becomes the placement's centre, so it
  // stays where it was and later centring, arranging, fitting and turning treat it like any
  // object (offsets and centre offset of zero would turn and arrange it about the bed's corner).
  out.mesh = std::make_shared<const stl>(object.placed_mesh().cut(axis, direction, dist));
  out.rot = 0;
  out.set_dims(out.mesh->dims());
  out.offsets = Vec3(-out.centeroffset.x(), -out.centeroffset.y(), 0);
  return out;
}

}  // namespace ambrel
