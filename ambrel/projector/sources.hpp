// Projector jobs: how an SVG file, a 3DLP archive or an SL1 archive becomes an ordered list of
// layers with a layer thickness and, for SL1, the exposure and display settings it carries; and
// the two conversions that tie millimetres to projector pixels.
//
// Nothing here throws: every operation returns a value or a message fit for the status line.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrel/projector/archive.hpp"
#include "ambrel/projector/result.hpp"

namespace ambrel::projector {

// What a job's layers are and how the display draws them. `Calibrate` is the display's own
// kind for the calibration grid; no file yields it.
enum class JobKind { None, Slic3r, Skeinforge, Bitmap, PrusaSlicer, Calibrate };

// A kept SL1 setting: an integer, a real number or text.
using SettingValue = std::variant<long long, double, std::string>;
// SL1 setting name -> value, under the names of prusaslicer.ini.
using Sl1Settings = std::map<std::string, SettingValue>;

// A loaded job. For SVG kinds each layer is a standalone SVG document (text); for archive kinds
// each layer is the path of an image file in the job's private folder, which the job owns: the
// folder and its images are removed when the job is destroyed (forgetting a job cleans up).
struct LoadedJob {
  std::vector<std::string> layers;
  double layer_step = -1;  // measured from an SVG file, mm; -1 for archives
  JobKind kind = JobKind::None;
  Sl1Settings settings;                   // SL1 only
  std::optional<double> projected_width;  // SVG only: the drawing's width, mm
  std::unique_ptr<TempDir> temp;          // archives only

  bool svg() const { return kind == JobKind::Slic3r || kind == JobKind::Skeinforge; }
  // Removes the private folder now; image layers can no longer be drawn afterwards.
  void cleanup_temp();
};

// Slic3r's and Skeinforge's namespaces in their SVG files, and SVG's own.
inline constexpr const char* kSlic3rNamespace = "http://slic3r.org/namespaces/slic3r";
inline constexpr const char* kSkeinforgeSliceNamespace = "http://www.reprap.org/svg/slice";
inline constexpr const char* kSvgNamespace = "http://www.w3.org/2000/svg";

// An SVG file sliced by Slic3r or Skeinforge: one document per layer, the layer step (the z
// distance of the last two layers) and the kind. A file of neither kind is a failure.
Expected<LoadedJob> parse_svg(const std::string& path);
// A 3DLP archive: its top-level image files ordered by the number in their names.
Expected<LoadedJob> parse_3DLP_zip(const std::string& path, const ArchiveLimits& limits = {});
// An SL1 archive: its top-level layer images in name order and the kept settings. The
// configuration must give a usable layer height; every kept setting must be a sound number.
Expected<LoadedJob> parse_sl1(const std::string& path, const ArchiveLimits& limits = {});
// The kept settings of an open SL1 archive (prusaslicer.ini, else config.ini, else none).
Expected<Sl1Settings> load_sl1_config(const ZipArchive& archive, const std::string& display_name,
                                      const ArchiveLimits& limits = {});
// Integer if the text is one, else a real number if it is one, else the text unchanged.
SettingValue cast_type(std::string_view text);

// Chooses the parser by the file name's ending (.svg, .sl1, .sl1s, .3dlp.zip, any case).
Expected<LoadedJob> load_job(const std::string& path, const ArchiveLimits& limits = {});

// The layer height an SVG job sets: its layer step rounded to 3 decimals (mm).
double svg_layer_height(const LoadedJob& job);
// The status line after a load: "{} layers found, total height {:.2f} mm".
std::string layers_found_message(std::size_t layers, double layer_height);

// The control fields an SL1 job's settings set.
struct ProjectorFields {
  double layer_height = 0.1;       // mm
  double exposure = 2.0;           // s
  double first_layer_time = -1;    // s
  long long x_resolution = 1024;   // px
  long long y_resolution = 768;    // px
  double projected_width = 150.0;  // mm
};
// Sets the fields the settings carry. False (and nothing changed) without a layer height.
bool apply_sl1_settings(const Sl1Settings& settings, ProjectorFields& fields);
// A setting as a real number (an integer setting counts too).
std::optional<double> setting_number(const Sl1Settings& settings, const std::string& key);

// Projector dots per inch: X resolution / (projected width / 25.4). 0 for a width that is not
// positive.
double get_dpi(long long x_resolution, double projected_width);
// Pixels of a length in mm: X resolution / projected width * length. 0 for a width that is not
// positive.
double convert_mm_to_px(long long x_resolution, double projected_width, double mm);

// True when the bytes start with the signature of GIF, TIFF, JPEG, BMP or PNG.
bool is_image_signature(std::string_view head);

// Layer heights that a file's z values are checked against (mm): see parse_svg.
inline constexpr double kMinLayerHeight = 0.001;
inline constexpr double kMaxLayerHeight = 10.0;

}  // namespace ambrel::projector
