/*
 * Runs an external arranging program as a child process and turns the text it prints into
 * positions and rotations for the objects on a plate. Control goes from try_simarrange through
 * arrange_with_simarrange, which builds the command, collects the output under one deadline,
 * parses it and only then changes the objects. Spawn errors, timeouts, a non-zero exit and
 * unreadable lines all become PlateError, which try_simarrange turns into a false result so that
 * the caller can arrange another way.
 */
#include "ambrel/plate/arranger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <regex>
#include <utility>

#include <poll.h>
#include <unistd.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/base/numbers.hpp"
#include "ambrel/base/process.hpp"
#include "ambrel/base/text.hpp"
#include "ambrel/plate/message.hpp"

namespace ambrel {

namespace {

constexpr std::size_t kQuotedLimit = 60;
constexpr std::string_view kPlateMarker = "Generating plate";
constexpr std::string_view kFileMarker = "File:";

using plate_detail::message;

// Never returns, so the parser may dereference its optionals right after a check that calls this.
[[noreturn]] void bad_line(int number, std::string_view line) {
  throw PlateError(
      message(TR("Line {} of the arranger's output cannot be read: {}"), number, quoted_excerpt(line, kQuotedLimit)));
}

// A bed size as the arranger takes it: whole millimetres, cut towards zero.
std::string whole_mm(double size) {
  // NaN and infinity have no integer value to cast to, so they become 0; a finite 249.9 gives
  // "249".
  if (!std::isfinite(size)) return "0";
  double cut = std::trunc(size);
  cut = std::clamp(cut, double(std::numeric_limits<long long>::min()), double(std::numeric_limits<long long>::max()));
  return fmt::format("{}", static_cast<long long>(cut));
}

}  // namespace

std::vector<std::string> simarrange_arguments(const std::string& program, const Bed& bed,
                                              const std::vector<std::string>& filenames) {
  std::vector<std::string> words{program, "--dryrun", "-m", "-x", whole_mm(bed.width), "-y", whole_mm(bed.depth)};
  words.insert(words.end(), filenames.begin(), filenames.end());
  return words;
}

// Numbers lines from 1, ignored ones included, so an error names the line's real place in the
// output. A last line without a newline is still read.
ArrangerOutput parse_simarrange_output(std::string_view output) {
  static const std::regex file_line("File: (.*) minx: ([0-9]+), miny: ([0-9]+), minrot: ([0-9]+)");
  ArrangerOutput result;
  int number = 0;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = rtrim_view(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    ++number;
    if (line.find(kPlateMarker) != std::string_view::npos) {
      std::size_t start = line.find_last_of(" \t");
      auto plate = parse_int(line.substr(start == std::string_view::npos ? 0 : start + 1));
      if (!plate) bad_line(number, line);
      // "Generating plate 0" just continues, while "Generating plate 1" sets plate_full and ends
      // the reading.
      if (*plate > 0) {
        result.plate_full = true;
        break;  // the rest of the output is for plates we do not make
      }
      continue;
    }
    if (line.find(kFileMarker) == std::string_view::npos) continue;
    std::match_results<std::string_view::const_iterator> m;
    // The marker may stand anywhere in the line, but match_continuous makes the pattern fit from
    // its first character, so an indented "File:" line is an error. The greedy name group lets
    // names contain blanks.
    if (!std::regex_search(line.begin(), line.end(), m, file_line, std::regex_constants::match_continuous))
      bad_line(number, line);
    ArrangedFile file;
    file.name = m[1].str();
    auto minx = parse_int(m[2].str()), miny = parse_int(m[3].str()), minrot = parse_int(m[4].str());
    // The pattern puts no limit on the number of digits, so a parse can still come back empty.
    if (!minx || !miny || !minrot) bad_line(number, line);
    file.minx = *minx;
    file.miny = *miny;
    file.minrot = *minrot;
    result.files.push_back(std::move(file));
  }
  return result;
}

void apply_simarrange(const ArrangerOutput& output, const std::vector<PlatedObject*>& objects, const Bed& bed) {
  // Lets copies of one file share a name: the first line for it places the first copy, the second
  // line the next. A line with no unplaced match changes nothing.
  std::vector<bool> placed(objects.size(), false);
  for (const ArrangedFile& file : output.files) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (placed[i] || objects[i]->filename != file.name) continue;
      // With minx 30 and a bed offset of -100, x becomes -70.
      objects[i]->offsets.x() = double(file.minx) + bed.offset_x;
      objects[i]->offsets.y() = double(file.miny) + bed.offset_y;
      objects[i]->rot = -double(file.minrot);
      placed[i] = true;
      break;
    }
  }
  // A full plate is logged, not thrown: objects already placed keep their new positions and
  // try_simarrange still returns true.
  if (output.plate_full) log_error(TR("Plate full, please remove some objects"));
}

void arrange_with_simarrange(const std::string& program, const std::vector<PlatedObject*>& objects, const Bed& bed,
                             std::chrono::milliseconds timeout) {
  log_info(TR("Autoplating using simarrange"));
  std::vector<std::string> filenames;
  for (const PlatedObject* object : objects) filenames.push_back(object->filename);
  ChildProcess child;
  try {
    child = spawn_words(simarrange_arguments(program, bed, filenames), Redirect::pipe, Redirect::inherit);
  } catch (const CommandError& e) {
    // Converted because try_simarrange catches PlateError alone.
    throw PlateError(e.what());
  }
  // Read everything it writes until it ends or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Clamped at 0 because poll takes a negative timeout as waiting forever.
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<long long>(0, ms.count());
  };
  std::string output;
  const int fd = child.output_fd();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left(), std::numeric_limits<int>::max())));
    // The retry computes the remaining time afresh, so repeated signals don't extend the deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // time is up (or the descriptor failed)
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    output.append(buf, static_cast<std::size_t>(n));
  }
  // The end of output doesn't prove that the process has exited, so the exit gets whatever time is
  // left.
  std::optional<int> status = child.wait_for(std::chrono::milliseconds(left()));
  if (!status) {
    child.kill();
    child.wait();
    throw PlateError(message(TR("simarrange did not finish within {} seconds"),
                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
  if (*status != 0) throw PlateError(TR("simarrange failed"));
  // Parsing completes before the first object is touched, so a bad line leaves every object where
  // it was for the fallback.
  apply_simarrange(parse_simarrange_output(decode_utf8(output)), objects, bed);
}

bool try_simarrange(const std::string& program, const std::vector<PlatedObject*>& objects, const Bed& bed,
                    std::chrono::milliseconds timeout) {
  try {
    arrange_with_simarrange(program, objects, bed, timeout);
    return true;
  } catch (const PlateError& e) {
    log_warning(message(TR("Failed to use simarrange for plating, falling back to the standard method. The error "
                           "was: {}"),
                        e.what()));
    return false;
  }
}

}  // namespace ambrel
