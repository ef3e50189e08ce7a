#include "ambrel/projector/sources.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "ambrel/base/files.hpp"
#include "ambrel/base/i18n.hpp"
#include "ambrel/base/numbers.hpp"
#include "ambrel/base/text.hpp"
#include "ambrel/projector/images.hpp"

namespace fs = std::filesystem;

namespace ambrel::projector {

namespace {

// An SVG job file read whole into memory; larger files are refused before reading.
constexpr std::uintmax_t kMaxSvgBytes = 256ULL << 20;
// A drawing wider or taller than this (mm) is not a print.
constexpr double kMaxDrawingSize = 100000.0;
// Slic3r 1.3 writes z in its internal units times 1e-6 (see slic3r_z_scale).
constexpr double kSlic3rScaledZ = 1e6;
// Sound ranges of the kept SL1 settings.
constexpr double kMaxExposure = 100000.0;             // s
constexpr long long kMaxDisplayPixels = 999999;       // px, as the resolution fields allow
constexpr double kMaxDisplayWidth = kMaxDrawingSize;  // mm
// Texts quoted in messages are cut to this length.
constexpr std::size_t kQuoteLimit = 40;

std::string shortened(std::string_view text) {
  if (text.size() <= kQuoteLimit) return std::string(text);
  return std::string(text.substr(0, kQuoteLimit)) + "...";
}

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

std::string not_a_job(const std::string& name) { return message(TR("{} is not a sliced svg-file or zip-file."), name); }

// A real number that is finite: from_chars refuses digit runs beyond double's range.
std::optional<double> finite_number(std::string_view text) {
  auto v = parse_double(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// ---- SVG ----

// "prefix:local" -> "local"
std::string_view local_name(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace declarations of a document (prefix -> URI, "" for the default), collected from
// every element; a prefix declared twice keeps its first URI.
using Namespaces = std::map<std::string, std::string>;

Namespaces collect_namespaces(const pugi::xml_node& root) {
  Namespaces ns;
  auto visit = [&](const pugi::xml_node& n) {
    for (const pugi::xml_attribute& a : n.attributes()) {
      std::string_view name = a.name();
      if (name == "xmlns")
        ns.emplace("", a.value());
      else if (name.substr(0, 6) == "xmlns:")
        ns.emplace(std::string(name.substr(6)), a.value());
    }
  };
  std::vector<pugi::xml_node> pending{root};
  while (!pending.empty()) {
    pugi::xml_node n = pending.back();
    pending.pop_back();
    visit(n);
    for (pugi::xml_node c = n.last_child(); c; c = c.previous_sibling())
      if (c.type() == pugi::node_element) pending.push_back(c);
  }
  return ns;
}

// The namespace of an element name; unprefixed names take the default.
std::string namespace_of(const Namespaces& ns, std::string_view name) {
  auto colon = name.find(':');
  if (colon == std::string_view::npos) {
    auto it = ns.find("");
    return it == ns.end() ? std::string() : it->second;
  }
  auto it = ns.find(std::string(name.substr(0, colon)));
  return it == ns.end() ? std::string() : it->second;
}

// An element of the SVG namespace (or of no namespace, as some writers leave it) named `local`.
bool is_svg_element(const Namespaces& ns, const pugi::xml_node& n, std::string_view local) {
  if (n.type() != pugi::node_element || local_name(n.name()) != local) return false;
  std::string uri = namespace_of(ns, n.name());
  return uri.empty() || uri == kSvgNamespace;
}

// The prefix under which `uri` is declared, or `fallback`.
std::string prefix_of(const Namespaces& ns, const char* uri, const char* fallback) {
  for (const auto& [prefix, u] : ns)
    if (!prefix.empty() && u == uri) return prefix;
  return fallback;
}

// A drawing size as Slic3r writes it: millimetres, with or without the unit "mm".
std::optional<double> drawing_length(std::string_view text) {
  std::string s = strip(text);
  std::string_view v = s;
  if (v.size() >= 2 && v.substr(v.size() - 2) == "mm") v.remove_suffix(2);
  auto n = finite_number(v);
  if (!n || *n <= 0 || *n > kMaxDrawingSize) return std::nullopt;
  return n;
}

// Slic3r 1.3 writes each layer's z in millimetres times 1e-6: the 20 mm cube's last layer, at
// 19.6 mm, reads 1.96e-05. Read as millimetres that would be a print thinner than one micrometre.
// Real layers are at least kMinLayerHeight thick, so when the whole stack lies below that and the
// layer spacing times 1e6 is a plausible layer height (kMinLayerHeight to kMaxLayerHeight), the
// z values are taken as scaled and multiplied by 1e6. Files that write z in millimetres never
// meet the first condition and are left as they are. The spacing is the distance of the last
// two layers (the layer step), or the only layer's z.
double slic3r_z_scale(const std::vector<double>& z) {
  if (z.empty()) return 1.0;
  double top = 0;
  for (double v : z) top = std::max(top, std::fabs(v));
  double spacing = z.size() >= 2 ? std::fabs(z.back() - z[z.size() - 2]) : top;
  if (spacing <= 0) spacing = top;
  if (top > 0 && top < kMinLayerHeight && spacing * kSlic3rScaledZ >= kMinLayerHeight &&
      spacing * kSlic3rScaledZ <= kMaxLayerHeight)
    return kSlic3rScaledZ;
  return 1.0;
}

// One layer group as a standalone SVG document: the SVG namespace as default, the source's other
// declarations kept so prefixed attributes stay valid, black background and white fill.
std::string layer_document(const pugi::xml_node& group, const Namespaces& ns, const std::string& width,
                           const std::string& height) {
  pugi::xml_document doc;
  pugi::xml_node svg = doc.append_child("svg");
  svg.append_attribute("xmlns") = kSvgNamespace;
  for (const auto& [prefix, uri] : ns)
    if (!prefix.empty()) svg.append_attribute(("xmlns:" + prefix).c_str()) = uri.c_str();
  svg.append_attribute("height") = (height + "mm").c_str();
  svg.append_attribute("width") = (width + "mm").c_str();
  svg.append_attribute("viewBox") = ("0 0 " + width + " " + height).c_str();
  svg.append_attribute("style") = "background-color:black;fill:white;";
  svg.append_copy(group);
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

// A layer the renderer may not be given (see svg_document_problem) refuses the whole file.
std::optional<Failure> svg_layer_refused(const LoadedJob& job, const std::string& name) {
  std::string problem = svg_document_problem(job.layers.back());
  if (problem.empty()) return std::nullopt;
  return Failure{message(TR("{}: layer {} is refused: {}."), name, job.layers.size(), problem)};
}

Expected<LoadedJob> finish_svg(LoadedJob job, std::vector<double> z, const std::string& name) {
  if (job.kind == JobKind::Slic3r) {
    double scale = slic3r_z_scale(z);
    for (double& v : z) v *= scale;
  }
  if (z.empty())
    job.layer_step = 0;
  else if (z.size() == 1)
    job.layer_step = z.front();
  else
    job.layer_step = z.back() - z[z.size() - 2];
  if (!z.empty() && !(job.layer_step > 0 && job.layer_step <= kMaxLayerHeight))
    return Failure{
        message(TR("{} gives a layer height of {} mm, which cannot be printed."), name, format_number(job.layer_step))};
  return job;
}

Expected<LoadedJob> parse_slic3r(const pugi::xml_node& root, const Namespaces& ns, const std::string& name) {
  auto width = drawing_length(root.attribute("width").value());
  auto height = drawing_length(root.attribute("height").value());
  if (!width || !height)
    return Failure{message(TR("{}: the drawing size \"{}\" x \"{}\" is not a size in millimetres."), name,
                           shortened(root.attribute("width").value()), shortened(root.attribute("height").value()))};
  const std::string w = format_number(*width), h = format_number(*height);
  const std::string z_attribute = prefix_of(ns, kSlic3rNamespace, "slic3r") + ":z";
  LoadedJob job;
  job.kind = JobKind::Slic3r;
  job.projected_width = *width;
  std::vector<double> z;
  for (const pugi::xml_node& g : root.children()) {
    if (!is_svg_element(ns, g, "g")) continue;
    pugi::xml_attribute za = g.attribute(z_attribute.c_str());
    auto v = za ? finite_number(strip(za.value())) : std::nullopt;
    if (!v)
      return Failure{message(TR("{}: layer {} has no readable height (\"{}\")."), name, job.layers.size() + 1,
                             shortened(za.value()))};
    z.push_back(*v);
    job.layers.push_back(layer_document(g, ns, w, h));
    if (auto refused = svg_layer_refused(job, name)) return std::move(*refused);
  }
  return finish_svg(std::move(job), std::move(z), name);
}

Expected<LoadedJob> parse_skeinforge(const pugi::xml_node& root, const pugi::xml_node& metadata, const Namespaces& ns,
                                     const std::string& name) {
  pugi::xml_node layers_info;
  for (const pugi::xml_node& n : metadata.children())
    if (n.type() == pugi::node_element && local_name(n.name()) == "layers" &&
        namespace_of(ns, n.name()) == kSkeinforgeSliceNamespace) {
      layers_info = n;
      break;
    }
  if (!layers_info) return Failure{message(TR("{} has no Skeinforge layer information."), name)};
  const std::string min_x = layers_info.attribute("minX").value(), max_x = layers_info.attribute("maxX").value();
  const std::string min_y = layers_info.attribute("minY").value(), max_y = layers_info.attribute("maxY").value();
  double bounds[4];
  const std::string* texts[4] = {&min_x, &max_x, &min_y, &max_y};
  for (int i = 0; i < 4; ++i) {
    auto v = finite_number(*texts[i]);
    if (!v || std::fabs(*v) > kMaxDrawingSize)
      return Failure{message(TR("{}: the drawing bound \"{}\" is not a number."), name, shortened(*texts[i]))};
    bounds[i] = *v;
  }
  const std::string w = format_number(std::fabs(bounds[0]) + std::fabs(bounds[1]));
  const std::string h = format_number(std::fabs(bounds[2]) + std::fabs(bounds[3]));
  const std::string translate = "translate(" + max_x + "," + max_y + ")";

  LoadedJob job;
  job.kind = JobKind::Skeinforge;
  job.projected_width = std::fabs(bounds[0]) + std::fabs(bounds[1]);
  std::vector<double> z;
  pugi::xml_node outer;
  for (const pugi::xml_node& n : root.children())
    if (is_svg_element(ns, n, "g")) {
      outer = n;
      break;
    }
  for (pugi::xml_node g : outer.children()) {
    if (!is_svg_element(ns, g, "g")) continue;
    std::string id = g.attribute("id").value();
    auto at = id.rfind("z:");
    auto v = at == std::string::npos ? std::nullopt : finite_number(strip(std::string_view(id).substr(at + 2)));
    if (!v)
      return Failure{
          message(TR("{}: layer {} has no readable height (\"{}\")."), name, job.layers.size() + 1, shortened(id))};
    z.push_back(*v);
    pugi::xml_document scratch;  // edit a copy; the parsed tree stays as read
    pugi::xml_node layer = scratch.append_copy(g);
    if (!layer.attribute("transform")) layer.append_attribute("transform");
    layer.attribute("transform") = "";
    for (pugi::xml_node c : layer.children())
      if (is_svg_element(ns, c, "text")) {
        layer.remove_child(c);
        break;
      }
    for (pugi::xml_node c : layer.children()) {
      if (!is_svg_element(ns, c, "path")) continue;
      for (const char* attr : {"transform", "fill"})
        if (!c.attribute(attr)) c.append_attribute(attr);
      c.attribute("transform") = translate.c_str();
      c.attribute("fill") = "white";
    }
    job.layers.push_back(layer_document(layer, ns, w, h));
    if (auto refused = svg_layer_refused(job, name)) return std::move(*refused);
  }
  return finish_svg(std::move(job), std::move(z), name);
}

// ---- archives ----

std::unique_ptr<ZipArchive> open_archive(const std::string& path, const std::string& name, const ArchiveLimits& limits,
                                         std::string& why) {
  ZipArchive::OpenError error;
  auto archive = ZipArchive::open(path, name, limits, error, why);
  if (!archive && error == ZipArchive::OpenError::NotZip) why = not_a_job(name);
  return archive;
}

// The first layer image larger than a projector shows, read from its header: decoding it would
// take gigabytes at every exposure. (Images whose header cannot be read are refused when drawn.)
std::optional<Failure> oversized_layer(const std::vector<std::string>& layers, const std::string& name) {
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto size = image_file_size(layers[i]);
    if (size && size->frames > kMaxImageFrames)
      return Failure{message(TR("{}: layer {} ({}) has {} frames, more than the {} an image may have."), name, i + 1,
                             base_name(layers[i]), size->frames, kMaxImageFrames)};
    if (size && image_too_large(*size))
      return Failure{message(TR("{}: layer {} ({}) is {}, more than a projector shows (at most {} pixels a side and "
                                "{} pixels in all)."),
                             name, i + 1, base_name(layers[i]), image_size_text(*size), kMaxImageSide,
                             kMaxImagePixels)};
  }
  return std::nullopt;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The kept keys of prusaslicer.ini, and config.ini's names for them.
constexpr const char* kKeptKeys[] = {"layer_height",     "exposure_time",    "initial_exposure_time",
                                     "display_pixels_x", "display_pixels_y", "display_width"};
const std::map<std::string, std::string> kConfigIniKeys = {
    {"expTime", "exposure_time"}, {"expTimeFirst", "initial_exposure_time"}, {"layerHeight", "layer_height"}};

// Checks that the kept settings are sound numbers; the first bad one is the failure.
std::string settings_problem(const Sl1Settings& settings, const std::string& name) {
  // the value as it reads in the file (numbers as cast_type made them)
  auto as_text = [](const SettingValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return shortened(*s);
    if (auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
    return format_number(std::get<double>(v));
  };
  auto number = [&](const char* key, double lo, double hi) -> std::string {
    auto it = settings.find(key);
    if (it == settings.end()) return {};
    auto v = setting_number(settings, key);
    if (v && std::isfinite(*v) && *v >= lo && *v <= hi) return {};
    return message(TR("{}: the setting {} = {} is not a number from {} to {}."), name, key, as_text(it->second),
                   format_number(lo), format_number(hi));
  };
  auto whole = [&](const char* key, long long lo, long long hi) -> std::string {
    auto it = settings.find(key);
    if (it == settings.end()) return {};
    if (auto* i = std::get_if<long long>(&it->second); i && *i >= lo && *i <= hi) return {};
    return message(TR("{}: the setting {} = {} is not a whole number from {} to {}."), name, key, as_text(it->second),
                   lo, hi);
  };
  if (!settings.count("layer_height")) return message(TR("{} gives no layer height in its configuration."), name);
  for (std::string problem :
       {number("layer_height", kMinLayerHeight, kMaxLayerHeight), number("exposure_time", 0, kMaxExposure),
        number("initial_exposure_time", 0, kMaxExposure), whole("display_pixels_x", 1, kMaxDisplayPixels),
        whole("display_pixels_y", 1, kMaxDisplayPixels), number("display_width", 0, kMaxDisplayWidth)})
    if (!problem.empty()) return problem;
  return {};
}

}  // namespace

// ---- public operations ----

void LoadedJob::cleanup_temp() {
  if (temp) temp->remove();
  temp.reset();
}

SettingValue cast_type(std::string_view text) {
  std::string s = strip(text);
  if (auto i = parse_int(s)) return *i;
  if (auto d = parse_double(s)) return *d;
  return std::string(text);
}

std::optional<double> setting_number(const Sl1Settings& settings, const std::string& key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  if (auto* i = std::get_if<long long>(&it->second)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  return std::nullopt;
}

static Expected<LoadedJob> parse_svg_unguarded(const std::string& path) {
  const std::string name = base_name(path);
  // a regular file of a bounded size (never a named pipe or a device), read in one piece
  FileText file = read_regular_file(path, kMaxSvgBytes);
  if (file.problem.fault == FileFault::too_large)
    return Failure{message(TR("{} is larger than {} bytes, more than a job may take."), name, kMaxSvgBytes)};
  if (!file.ok()) return Failure{message(TR("Cannot read {}: {}"), name, file.problem.message)};
  const std::string& data = file.text;

  // pugixml reads no DTD: a DOCTYPE is skipped, its entities are never defined or expanded, and
  // nothing outside the file is ever fetched.
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(data.data(), data.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed)
    return Failure{message(TR("{} is not readable XML: {} at byte {}."), name, parsed.description(), parsed.offset)};
  pugi::xml_node root = doc.document_element();
  Namespaces ns = collect_namespaces(root);

  if (ns.count("slic3r")) return parse_slic3r(root, ns, name);
  for (const pugi::xml_node& n : root.children())
    if (is_svg_element(ns, n, "metadata")) {
      if (n.find_child([](const pugi::xml_node& c) { return c.type() == pugi::node_element; }))
        return parse_skeinforge(root, n, ns, name);
      break;
    }
  return Failure{not_a_job(name)};
}

static Expected<Sl1Settings> load_sl1_config_unguarded(const ZipArchive& archive, const std::string& display_name,
                                                       const ArchiveLimits& limits) {
  Sl1Settings settings;
  const ZipMember* member = archive.find("prusaslicer.ini");
  bool renamed = false;
  if (!member) {
    member = archive.find("config.ini");
    renamed = true;
  }
  if (!member) return settings;
  auto text = archive.read(*member, limits.max_config_bytes);
  if (!text) return Failure{text.error()};
  std::string decoded = decode_utf8(text.value());
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view raw = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
    // "key = value": the first two pieces at " = "; a key's name under prusaslicer.ini's naming
    auto kept_name = [&](std::string key) -> std::string {
      if (renamed) {
        auto it = kConfigIniKeys.find(key);
        return it == kConfigIniKeys.end() ? std::string() : it->second;
      }
      return std::find(std::begin(kKeptKeys), std::end(kKeptKeys), key) == std::end(kKeptKeys) ? std::string() : key;
    };
    auto sep = raw.find(" = ");
    if (sep == std::string_view::npos) {
      // A kept key written without a value ("layer_height =") is a fault of the file rather
      // than a line to skip: the job would otherwise run with whatever the field holds.
      std::string bare = strip(raw.substr(0, raw.find('=')));
      if (!kept_name(bare).empty()) return Failure{message(TR("{}: the setting {} has no value."), display_name, bare)};
      continue;
    }
    std::string key = kept_name(std::string(raw.substr(0, sep)));
    if (key.empty()) continue;
    std::string_view value = raw.substr(sep + 3);
    value = value.substr(0, value.find(" = "));
    settings[key] = cast_type(value);
  }
  return settings;
}

static Expected<LoadedJob> parse_3DLP_zip_unguarded(const std::string& path, const ArchiveLimits& limits) {
  const std::string name = base_name(path);
  std::string why;
  auto archive = open_archive(path, name, limits, why);
  if (!archive) return Failure{why};
  auto temp = TempDir::create();
  if (!temp) return Failure{temp.error()};
  LoadedJob job;
  job.kind = JobKind::Bitmap;
  job.temp = std::move(temp.value());

  // Only top-level image files can be layers; nothing else of the archive is unpacked.
  std::vector<const ZipMember*> chosen;
  for (const ZipMember& m : archive->members())
    if (m.top_level() && !m.directory) chosen.push_back(&m);
  auto unpacked = archive->unpack(chosen, job.temp->path(), is_image_signature);
  if (!unpacked) return Failure{unpacked.error()};

  // Each file's number is the first run of digits in its name; files without one are no layer.
  std::vector<std::pair<unsigned long long, std::string>> numbered;
  for (const std::string& file : unpacked.value()) {
    std::string filename = fs::path(file).filename().string();
    auto first = filename.find_first_of("0123456789");
    if (first == std::string::npos) continue;
    auto last = filename.find_first_not_of("0123456789", first);
    if (last == std::string::npos) last = filename.size();
    unsigned long long number = 0;
    auto res = std::from_chars(filename.data() + first, filename.data() + last, number);
    if (res.ec != std::errc())
      return Failure{message(TR("{}: the layer number in \"{}\" is too large."), name, shortened(filename))};
    numbered.emplace_back(number, file);
  }
  std::sort(numbered.begin(), numbered.end());
  numbered.erase(
      std::unique(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
      numbered.end());
  for (auto& [number, file] : numbered) job.layers.push_back(std::move(file));
  if (auto refused = oversized_layer(job.layers, name)) return std::move(*refused);
  return job;
}

static Expected<LoadedJob> parse_sl1_unguarded(const std::string& path, const ArchiveLimits& limits) {
  const std::string name = base_name(path);
  std::string why;
  auto archive = open_archive(path, name, limits, why);
  if (!archive) return Failure{why};
  auto settings = load_sl1_config(*archive, name, limits);
  if (!settings) return Failure{settings.error()};
  if (std::string problem = settings_problem(settings.value(), name); !problem.empty()) return Failure{problem};
  auto temp = TempDir::create();
  if (!temp) return Failure{temp.error()};
  LoadedJob job;
  job.kind = JobKind::PrusaSlicer;
  job.settings = std::move(settings.value());
  job.temp = std::move(temp.value());

  // Layer images only: thumbnails (anywhere in the name), sub-folders and files whose content is
  // no image are left packed.
  std::vector<const ZipMember*> chosen;
  for (const ZipMember& m : archive->members()) {
    if (!m.top_level() || m.directory || m.name.find("thumbnail") != std::string::npos) continue;
    std::string lower = to_lower(m.name);
    for (const char* ext : {"gif", "tiff", "jpg", "jpeg", "bmp", "png"})
      if (ends_with(lower, ext)) {
        chosen.push_back(&m);
        break;
      }
  }
  auto unpacked = archive->unpack(chosen, job.temp->path(), is_image_signature);
  if (!unpacked) return Failure{unpacked.error()};
  // Plain character order of the names: SL1 layer images carry zero-padded numbers.
  job.layers = std::move(unpacked.value());
  std::sort(job.layers.begin(), job.layers.end());
  if (auto refused = oversized_layer(job.layers, name)) return std::move(*refused);
  return job;
}

static Expected<LoadedJob> load_job_unguarded(const std::string& path, const ArchiveLimits& limits) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Failure{TR("File not found!")};
  const std::string name = base_name(path);
  const std::string lower = to_lower(name);
  if (ends_with(lower, ".svg")) return parse_svg_unguarded(path);
  if (ends_with(lower, ".sl1") || ends_with(lower, ".sl1s")) return parse_sl1_unguarded(path, limits);
  if (ends_with(lower, ".3dlp.zip")) return parse_3DLP_zip_unguarded(path, limits);
  return Failure{message(TR("{} is not a sliced svg- or zip-file."), name)};
}

// ---- the public entry points: nothing escapes them ----

namespace {

// Runs a load; an exception (memory exhausted, a library's own) becomes the load's failure.
template <class Load>
Expected<LoadedJob> guarded(const std::string& path, Load&& load) {
  try {
    return load();
  } catch (const std::exception& e) {
    return Failure{message(TR("Cannot load {}: {}"), base_name(path), e.what())};
  } catch (...) {
    return Failure{message(TR("Cannot load {}."), base_name(path))};
  }
}

}  // namespace

Expected<LoadedJob> parse_svg(const std::string& path) {
  return guarded(path, [&] { return parse_svg_unguarded(path); });
}

Expected<LoadedJob> parse_3DLP_zip(const std::string& path, const ArchiveLimits& limits) {
  return guarded(path, [&] { return parse_3DLP_zip_unguarded(path, limits); });
}

Expected<LoadedJob> parse_sl1(const std::string& path, const ArchiveLimits& limits) {
  return guarded(path, [&] { return parse_sl1_unguarded(path, limits); });
}

Expected<Sl1Settings> load_sl1_config(const ZipArchive& archive, const std::string& display_name,
                                      const ArchiveLimits& limits) {
  try {
    return load_sl1_config_unguarded(archive, display_name, limits);
  } catch (const std::exception& e) {
    return Failure{message(TR("Cannot load {}: {}"), display_name, e.what())};
  }
}

Expected<LoadedJob> load_job(const std::string& path, const ArchiveLimits& limits) {
  return guarded(path, [&] { return load_job_unguarded(path, limits); });
}

double svg_layer_height(const LoadedJob& job) { return std::round(job.layer_step * 1000.0) / 1000.0; }

std::string layers_found_message(std::size_t layers, double layer_height) {
  return message(TR("{} layers found, total height {:.2f} mm"), layers, layer_height * static_cast<double>(layers));
}

bool apply_sl1_settings(const Sl1Settings& settings, ProjectorFields& fields) {
  auto layer_height = setting_number(settings, "layer_height");
  if (!layer_height) return false;
  fields.layer_height = *layer_height;
  if (auto v = setting_number(settings, "exposure_time")) fields.exposure = *v;
  if (auto v = setting_number(settings, "initial_exposure_time")) fields.first_layer_time = *v;
  if (auto v = setting_number(settings, "display_pixels_x")) fields.x_resolution = std::llround(*v);
  if (auto v = setting_number(settings, "display_pixels_y")) fields.y_resolution = std::llround(*v);
  if (auto v = setting_number(settings, "display_width"); v && *v != 0) fields.projected_width = *v;
  return true;
}

double get_dpi(long long x_resolution, double projected_width) {
  if (!(projected_width > 0)) return 0;
  return static_cast<double>(x_resolution) / (projected_width / 25.4);
}

double convert_mm_to_px(long long x_resolution, double projected_width, double mm) {
  if (!(projected_width > 0)) return 0;
  return static_cast<double>(x_resolution) / projected_width * mm;
}

bool is_image_signature(std::string_view head) {
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  using namespace std::string_view_literals;
  return starts("GIF87a"sv) || starts("GIF89a"sv) || starts("II*\0"sv) || starts("MM\0*"sv) ||
         starts("\xFF\xD8\xFF"sv) || starts("BM"sv) || starts("\x89PNG\r\n\x1A\n"sv);
}

}  // namespace ambrel::projector
