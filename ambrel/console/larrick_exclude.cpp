// The print-area excluder's choice in the console: the print filter it feeds, and the `exclude`
// command that lists the loaded program's labelled objects and the rectangles left out, leaves an
// object (by name or number) or a rectangle of the bed out of the print, brings one back, and
// clears. The window's excluder (gui/tools/excluder.hpp) hands its choice in through
// set_exclusions, and follows the command's through exclusions_changed.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/numbers.hpp"  // parse_double, parse_int
#include "ambrel/base/text.hpp"
#include "ambrel/console/larrick.hpp"
#include "ambrel/model/object_labels.hpp"

namespace ambrel {

namespace {

const std::vector<std::string> SUBCOMMANDS = {"list", "object", "rect", "include", "remove", "clear"};

std::string number_text(double v) { return fmt::format("{}", v); }  // 100, 90.5

// The names of the loaded program's labelled objects, in the order they first appear.
std::vector<std::string> object_names(const GCode* program) {
  std::vector<std::string> names;
  if (!program) return names;
  if (!program->light()) {
    for (auto& o : find_labelled_objects(*program)) names.push_back(o.name);
    return names;
  }
  // a light program keeps its text: the labels are read from it
  ObjectLabelReader reader;
  for (size_t k = 0; k < program->lines_count(); ++k)
    if (auto label = reader.read(program->lines(k).raw()); label && label->kind != ObjectLabel::Kind::stop)
      if (std::find(names.begin(), names.end(), label->name) == names.end()) names.push_back(label->name);
  return names;
}

}  // namespace

// ---- the choice and the print filter ----

std::shared_ptr<const ExclusionRules> larrick::exclusions() const {
  std::lock_guard lock(excluder_mutex_);
  return latest_exclusions_;
}

void larrick::set_exclusions(std::shared_ptr<const ExclusionRules> rules) {
  if (!rules) rules = std::make_shared<ExclusionRules>();
  std::lock_guard lock(excluder_mutex_);
  latest_exclusions_ = rules;
  if (!print_excluder_) {
    if (rules->empty()) return;
    // the way back goes ahead of the program's next line
    print_excluder_ = std::make_shared<PrintExcluder>([this](const std::string& line) { p->send_now(line); });
    if (auto home = get_home_pos(build_dimensions_list.get())) print_excluder_->set_home(*home);
  }
  print_excluder_->set_rules(rules);
  const bool streaming = p->printing || p->paused;
  if (rules->empty()) {
    // kept to the end of a print: a stretch it skipped still needs its way back
    if (excluder_filter_installed_ && !streaming) {
      p->preprintsendcb = nullptr;
      excluder_filter_installed_ = false;
    }
    return;
  }
  if (excluder_filter_installed_) return;
  excluder_filter_installed_ = true;
  excluder_synced_ = false;
  p->preprintsendcb = [this, filter = print_excluder_](const LineRecord* line, const LineRecord*) -> const LineRecord* {
    // Installed while a print streams: the lines sent before this one all went out, and the
    // filter takes them in first (the line asked about is the stream's current one).
    if (!excluder_synced_.exchange(true)) filter->restart(p->mainqueue().get(), size_t(p->queueindex.load()));
    return filter->filter(line);
  };
}

void larrick::clear_exclusions() {
  std::lock_guard lock(excluder_mutex_);
  latest_exclusions_ = std::make_shared<ExclusionRules>();
  if (p->printing || p->paused || !print_excluder_) return;  // the running print keeps its choice
  print_excluder_->set_rules(latest_exclusions_);
  if (excluder_filter_installed_) p->preprintsendcb = nullptr;
  excluder_filter_installed_ = false;
}

void larrick::excluder_stream_started(bool resuming) {
  if (resuming) return;  // the same stream goes on: the filter's account of it holds
  std::lock_guard lock(excluder_mutex_);
  if (!excluder_filter_installed_) return;
  print_excluder_->set_rules(latest_exclusions_);
  if (latest_exclusions_->empty()) {
    p->preprintsendcb = nullptr;
    excluder_filter_installed_ = false;
    return;
  }
  excluder_synced_ = false;  // taken in from the stream's start line at its first line
}

// ---- the command ----

void larrick::do_exclude(const std::string& arg) {
  const std::string text(trim_view(arg));
  const size_t blank = text.find_first_of(" \t");
  const std::string sub = text.substr(0, blank);
  const std::string rest = blank == std::string::npos ? "" : std::string(trim_view(text.substr(blank)));
  const auto program = fgcode.get();
  const auto names = object_names(program.get());
  auto current = exclusions();
  auto rules = std::make_shared<ExclusionRules>(*current);

  // an object by its number in the list or by its name (quotes around it are allowed)
  auto find_object = [&](std::string which) -> std::optional<std::string> {
    if (which.size() >= 2 && (which.front() == '"' || which.front() == '\'') && which.back() == which.front())
      which = which.substr(1, which.size() - 2);
    if (auto n = parse_int(which); n && *n >= 1 && size_t(*n) <= names.size()) return names[size_t(*n - 1)];
    if (std::find(names.begin(), names.end(), which) != names.end()) return which;
    return std::nullopt;
  };
  auto changed = [&] {
    set_exclusions(rules);
    exclusions_changed(rules);
  };

  if (sub.empty() || sub == "list") {
    if (!program) {
      log(TR("No file loaded. Please use load first."));
    } else if (names.empty()) {
      log(TR("The loaded program labels no objects."));
    } else {
      log(TR("Objects of the loaded program:"));
      for (size_t i = 0; i < names.size(); ++i)
        log(fmt::format(fmt::runtime(rules->objects.count(names[i]) ? TR("{:>3} {} (left out)") : TR("{:>3} {}")),
                        i + 1, names[i]));
    }
    if (rules->rectangles.empty()) {
      log(TR("No rectangle is left out."));
    } else {
      log(TR("Rectangles left out (X0 Y0 X1 Y1, mm):"));
      for (size_t i = 0; i < rules->rectangles.size(); ++i) {
        const auto& r = rules->rectangles[i];
        log(fmt::format("{:>3} {} {} {} {}", i + 1, number_text(r.x0), number_text(r.y0), number_text(r.x1),
                        number_text(r.y1)));
      }
    }
    return;
  }
  if (sub == "object" || sub == "include") {
    if (!program) {
      logError(TR("No file loaded. Please use load first."));
      return;
    }
    if (rest.empty()) {
      logError(
          fmt::format(fmt::runtime(TR("Name the object: exclude {} NAME or NUMBER ('exclude' lists them).")), sub));
      return;
    }
    auto name = find_object(rest);
    if (!name) {
      logError(
          fmt::format(fmt::runtime(TR("The loaded program has no object {}; 'exclude' lists its objects.")), rest));
      return;
    }
    if (sub == "object") {
      rules->objects.insert(*name);
      log(fmt::format(fmt::runtime(TR("Object {} is left out of the print.")), *name));
    } else {
      rules->objects.erase(*name);
      log(fmt::format(fmt::runtime(TR("Object {} is printed again from its next layer on.")), *name));
    }
    changed();
    return;
  }
  if (sub == "rect") {
    std::vector<double> v;
    bool ok = true;
    for (const std::string& word : split_words(rest, false)) {
      auto d = parse_double(word);
      if (!d || !std::isfinite(*d))
        ok = false;
      else
        v.push_back(*d);
    }
    if (!ok || v.size() != 4) {
      logError(TR("A rectangle is four numbers, its corners in millimetres: exclude rect X0 Y0 X1 Y1"));
      return;
    }
    rules->rectangles.push_back(ExclusionRect::normalised(v[0], v[1], v[2], v[3]));
    const auto& r = rules->rectangles.back();
    log(fmt::format(fmt::runtime(TR("Moves ending in {} {} {} {} are left out of the print.")), number_text(r.x0),
                    number_text(r.y0), number_text(r.x1), number_text(r.y1)));
    changed();
    return;
  }
  if (sub == "remove") {
    auto n = parse_int(rest);
    if (!n || *n < 1 || size_t(*n) > rules->rectangles.size()) {
      logError(fmt::format(fmt::runtime(TR("There is no rectangle {}; 'exclude' lists them.")), rest));
      return;
    }
    rules->rectangles.erase(rules->rectangles.begin() + long(*n - 1));
    log(fmt::format(fmt::runtime(TR("Rectangle {} is printed again.")), *n));
    changed();
    return;
  }
  if (sub == "clear") {
    rules = std::make_shared<ExclusionRules>();
    log(TR("Nothing is left out of the print any more."));
    changed();
    return;
  }
  logError(fmt::format(fmt::runtime(TR("Unknown exclude command: {}; 'help exclude' lists them.")), sub));
}

void larrick::register_exclude_commands() {
  add_command(
      "exclude",
      {[this](const std::string& arg) { do_exclude(arg); },
       [this] {
         for (const char* line : {
                  "Leaves parts of the bed out of the print: the moves that end in a rectangle, or the moves of an "
                  "object the slicer labelled.",
                  "exclude - lists the loaded program's objects and the rectangles left out ('exclude list' too)",
                  "exclude object NAME|NUMBER - leaves an object out, from its next move on (also while printing)",
                  "exclude include NAME|NUMBER - prints an object left out again, from its next layer on",
                  "exclude rect X0 Y0 X1 Y1 - leaves out the moves that end in a rectangle of the bed (millimetres)",
                  "exclude remove NUMBER - prints a rectangle's area again",
                  "exclude clear - nothing is left out any more",
              })
           log(TR(line));
       },
       [this](const std::string& text, const std::string& line, size_t begidx, size_t endidx) {
         std::vector<std::string> out;
         if (endidx > line.size() || begidx > endidx) return out;
         // the words before the cursor: "exclude", the subcommand, then the object's name
         std::string typed = line.substr(0, endidx);
         size_t a = typed.find_first_not_of(" \t");
         size_t b = typed.find_first_of(" \t", a);
         if (b == std::string::npos) return out;
         size_t c = typed.find_first_not_of(" \t", b);
         size_t d = c == std::string::npos ? std::string::npos : typed.find_first_of(" \t", c);
         if (d == std::string::npos) return filter_prefix(SUBCOMMANDS, text);
         const std::string sub = typed.substr(c, d - c);
         if (sub != "object" && sub != "include") return out;
         size_t start = typed.find_first_not_of(" \t", d);
         if (start == std::string::npos) start = endidx;
         if (start > begidx) return out;
         // a name may hold blanks: what was typed from its start, and the rest from the cursor's word
         const std::string as_typed = typed.substr(start);
         const std::string lead = typed.substr(start, begidx - start);
         for (const std::string& name : object_names(fgcode.get().get()))
           if (name.rfind(as_typed, 0) == 0) out.push_back(name.substr(lead.size()));
         return out;
       }});
  builtins_.insert("exclude");
}

}  // namespace ambrel
