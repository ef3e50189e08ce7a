// virtualprinter: plays a typical printer firmware on a pseudo-terminal or a loopback TCP port,
// for the tests and for trying the host without hardware.
//
// Protocol it speaks (the common firmware dialect):
//  - greets "start" whenever a host attaches (the board resets when its port opens);
//  - a line "N<n> <command>*<xor>" is checked: a bad checksum answers
//    "Error:checksum mismatch, Last Line: L", a number that is not L+1 answers
//    "Error:Line Number is not Last Line Number+1, Last Line: L", a number without checksum
//    answers "Error:No Checksum with line number, Last Line: L"; each then "Resend: L+1" and "ok".
//    A line holding M110 sets the line counter without the sequence check;
//  - after such a line error the receive buffer is flushed, as the firmware does: every byte
//    received but not yet processed (lines queued behind the bad one and a partial line) is
//    thrown away, so a host that wrote ahead must write those lines again (--lenient keeps them);
//  - --rx-buffer BYTES gives the small receive buffer of an 8-bit board (128 bytes there): bytes
//    arriving while that much input waits unprocessed are lost, as on an overflowing UART;
//  - an unnumbered line is taken as it is; every accepted command is answered by one "ok"
//    (after its own reply lines), blocking ones (M109, M190, G4, G28) only when finished, with
//    "echo:busy: processing" every 2 s meanwhile and temperature lines while heating;
//  - --pace FACTOR gives every move the time it takes on a machine, FACTOR times faster (the
//    default, no pace, moves at once): its length over its feed rate, through a planner of 16
//    moves whose "ok" comes at once while there is room and as the oldest move ends once it is
//    full; M400, G4, G28, M18 and M84 first wait for the planned moves (virtualprinter_motion.hpp);
//  - M105/M114/M115 report temperatures, position and capabilities; M20-M30 emulate an SD card.
//    Its names match whatever their case, as on a FAT card ("M23 tiny.g" opens TINY.G, M28 of
//    an existing name in other letters overwrites that file); the listing keeps each name as it
//    was first written;
//
// Faults (seeded, so a run can be repeated): --corrupt RATE treats that share of numbered lines
// as damaged on arrival, --corrupt-lines N,M,... the first arrival of those line numbers;
// --reset-after N restarts the firmware as the program line after the N-th arrives (that line is
// lost with the reset: never executed nor answered); --drop-after N drops the connection the same
// way (a pty goes away with the program, a TCP port takes the next connection); --ack-delay MS
// holds every answer. "Program lines" are
// the accepted commands other than M105 and M110, which is also what --record FILE appends, one
// per line, in order.
//
// Emergency commands are read as Marlin's emergency parser reads them, on arrival, ahead of the
// receive queue (so also while a blocking command runs, lines wait, or the buffer is full):
// M108 ends an M109/M190 wait at once (the wait's "ok" goes out as usual), M410 stops the homing
// moves of a running G28 and throws the planned moves away (a move or M400 waiting for them is
// answered at once), M112 halts the board ("Error:Printer halted. kill() called!", heaters off,
// the input thrown away and nothing more said until a host attaches again). M108 and M410 then
// stay in the input and are answered "ok" in their turn, like any command.
//
// The mess of real boards and serial lines, each off by default and deterministic:
//  --lose-on-open MS: the board resets as its port opens and its bootloader eats every byte for
//    MS milliseconds; "start" comes at the end of that time;
//  --temp-interval SECONDS: Marlin's temperature auto-report, " T:20.00 /0.00 B:20.00 /0.00 @:0
//    B@:0" every SECONDS (fractions too), whatever else happens, blocking commands included;
//  --resend-without-ok: a line error is answered by the error and "Resend: N" without an "ok";
//  --damage-resend-number: every "Resend: N" loses the leading digit of N when it has two or
//    more (985 reads 85); the "Error:... Last Line: L" before it stays intact;
//  faults on the answer of numbered line N (N as the line carries it):
//    --nul-before N,N,...: three NUL bytes in front of its "ok", on every answer of those lines;
//    --long-reply-at N: 100,000 printable bytes without a line end glued in front of its "ok";
//    --junk-at N,N,...: a line of bytes that is not UTF-8 behind its answer;
//    --drop-ok-at N: its "ok" is never sent (the line is executed and recorded);
//    --upper-ok-at N: its "ok" is written "OK".
//  The last four act once, on the first answer of the line.
//
// A host that writes a line before the "ok" of the previous one has two lines in flight, which a
// strict firmware may lose (see the flush above). Each such line is logged on standard error as
// "virtualprinter: second line in flight: <line>" when either of the two is numbered (unnumbered
// commands typed back to back outside a print are left alone, and so are unnumbered emergency
// commands, which are meant to be sent at any time). --stats FILE keeps the counters
// (program_lines, line_errors, resend_requests, corrupted, discarded_lines, second_in_flight,
// rx_overflow_bytes, lost_on_open_bytes, junk_lines, dropped_oks; one "name value" per line),
// rewritten whole whenever a host leaves, after a dropped connection and at exit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"
#include "virtualprinter_motion.hpp"

using namespace ambrel;
using virtual_printer::Motion;
using virtual_printer::MoveKind;
using virtual_printer::MoveWords;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int KEEPALIVE_MS = 2000;    // "echo:busy: processing" interval
constexpr int TEMP_REPORT_MS = 1000;  // temperature lines while heating
constexpr int HANGUP_POLL_MS = 5;     // pty: how often to look for a host coming back
constexpr double AMBIENT = 20.0;
constexpr size_t MAX_INPUT_LINE = 4096;  // longer input lines are cut, as a firmware buffer would
constexpr double SD_BYTES_PER_S = 2000;
constexpr size_t LONG_REPLY_BYTES = 100000;  // --long-reply-at: printable bytes before the "ok"
constexpr size_t NULS_BEFORE_OK = 3;         // --nul-before
// --junk-at: bytes a noisy line makes of a reply; none of them can start or continue UTF-8 here
// (0xff and 0xfe never occur in it, 0x80 and 0xbf only continue, 0xc0 and 0xf8 are never valid).
constexpr std::string_view JUNK_LINE = "\xff\xfe\x80\xbf\xc0\xf8\x9a\xfe\xff";
constexpr std::string_view HALTED = "Error:Printer halted. kill() called!";  // Marlin's answer to M112

struct Options {
  bool tcp = false;
  int tcp_port = 0;
  std::string link;
  std::string record;
  uint64_t seed = 1;
  double corrupt = 0;
  std::set<long long> corrupt_lines;  // line numbers damaged on their first arrival
  bool lenient = false;               // keep the input that follows a line error
  bool no_card = false;               // no SD card in the slot
  size_t rx_buffer = 0;               // receive buffer size in bytes; 0 unlimited
  std::string stats;
  long reset_after = -1;
  long drop_after = -1;
  int ack_delay_ms = 0;
  double heat_rate = 50;  // degrees per second
  double speed = 1;       // divides dwell and homing times
  double pace = 0;        // divides the moves' machine times; 0 moves take none
  double idle_exit = 0;   // seconds without input before exiting; 0 never
  bool verbose = false;
  int lose_on_open_ms = 0;            // bootloader time after a host attaches
  double temp_interval = 0;           // seconds between temperature auto-reports; 0 none
  bool resend_without_ok = false;     // a line error gets no "ok" behind its resend request
  bool damage_resend_number = false;  // resend requests lose their leading digit
  std::set<long long> nul_before;     // answers preceded by NULs, every time
  std::set<long long> long_reply_at;  // the rest: once, on the line's first answer
  std::set<long long> junk_at;
  std::set<long long> drop_ok_at;
  std::set<long long> upper_ok_at;
};

void usage() {
  std::fputs(
      "usage: virtualprinter [--tcp PORT] [--link PATH] [--record FILE] [--stats FILE] [--seed N]\n"
      "                      [--corrupt RATE] [--corrupt-lines N,N,...] [--reset-after N] [--drop-after N]\n"
      "                      [--ack-delay MS] [--rx-buffer BYTES] [--lenient] [--no-card]\n"
      "                      [--heat-rate DEG_PER_S] [--speed FACTOR] [--pace FACTOR] [--idle-exit SECONDS]\n"
      "                      [--verbose] [--lose-on-open MS] [--temp-interval SECONDS] [--resend-without-ok]\n"
      "                      [--damage-resend-number] [--nul-before N,N,...] [--long-reply-at N]\n"
      "                      [--junk-at N,N,...] [--drop-ok-at N] [--upper-ok-at N]\n"
      "Serves a pseudo-terminal (default; prints its path) or 127.0.0.1:PORT (0 picks a free port;\n"
      "prints host:port). Stop it with Ctrl-C.\n"
      "  --record FILE        appends every accepted program line\n"
      "  --stats FILE         keeps the counters (line errors, resends, discarded lines, ...)\n"
      "  --corrupt RATE       damages that share of numbered lines (with --seed N)\n"
      "  --corrupt-lines LIST damages the first arrival of each listed line number\n"
      "  --reset-after N      restarts the firmware as the line after N program lines arrives\n"
      "  --drop-after N       drops the connection as the line after N program lines arrives\n"
      "  --ack-delay MS       holds every answer that long\n"
      "  --pace FACTOR        gives every move its time on a machine, FACTOR times faster\n"
      "  --rx-buffer BYTES    loses input beyond that much unprocessed input (128 on 8-bit boards)\n"
      "  --lenient            keeps the input that follows a line error (default: flushed)\n"
      "  --no-card            has no SD card: card commands answer \"No media\"\n"
      "  --lose-on-open MS    loses every byte for MS ms after a host attaches, then says \"start\"\n"
      "  --temp-interval S    reports the temperatures unasked every S seconds\n"
      "  --resend-without-ok  sends no \"ok\" behind a resend request\n"
      "  --damage-resend-number  drops the leading digit of every resend request's number\n"
      "  --nul-before LIST    puts NUL bytes before the \"ok\" of each listed line number\n"
      "  --long-reply-at N    glues 100,000 bytes of text before the \"ok\" of line N\n"
      "  --junk-at LIST       writes a line that is not UTF-8 behind the answer of each listed line\n"
      "  --drop-ok-at N       never sends the \"ok\" of line N\n"
      "  --upper-ok-at N      writes the \"ok\" of line N as \"OK\"\n",
      stderr);
}

int sig_pipe[2] = {-1, -1};
void on_signal(int) { (void)!write(sig_pipe[1], "x", 1); }

// Value of the word starting with `letter` (case-insensitive) in a command text.
std::optional<double> word(std::string_view cmd, char letter) {
  for (size_t i = 1; i < cmd.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(cmd[i])) != letter || cmd[i - 1] != ' ') continue;
    size_t end = cmd.find(' ', i + 1);
    return parse_double(cmd.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
  }
  return std::nullopt;
}

// The words of a motion command that the motion reads.
MoveWords move_words(std::string_view cmd) {
  return {word(cmd, 'X'), word(cmd, 'Y'), word(cmd, 'Z'), word(cmd, 'E'),
          word(cmd, 'F'), word(cmd, 'I'), word(cmd, 'J'), word(cmd, 'R')};
}

std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

// The order of the card's names: letters compare without their case, as FAT names do.
struct CaselessLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char l, char r) {
      return std::tolower(static_cast<unsigned char>(l)) < std::tolower(static_cast<unsigned char>(r));
    });
  }
};

class Firmware {
 public:
  explicit Firmware(const Options& o)
      : opt(o),
        rng(o.seed),
        corrupt_pending(o.corrupt_lines),
        long_reply_pending(o.long_reply_at),
        junk_pending(o.junk_at),
        drop_ok_pending(o.drop_ok_at),
        upper_ok_pending(o.upper_ok_at),
        motion(o.pace) {
    if (!o.record.empty()) record = std::fopen(o.record.c_str(), "a");
    sd["test.gco"] = "G28\nG1 X10 Y10 F3000\nG1 X20 Y20\n";
  }
  ~Firmware() {
    if (record) std::fclose(record);
  }

  // What the connection loop must do after a batch of input.
  enum class Event { none, drop };

  // A host attached: the board resets as its port opens. With --lose-on-open its bootloader
  // runs first, eating the input, and the greeting comes when it hands over.
  void attach(Clock::time_point now) {
    if (opt.lose_on_open_ms <= 0) {
      boot();
      next_auto_report = now + auto_report_period();
      return;
    }
    reset_state();
    greet_at = now + std::chrono::milliseconds(opt.lose_on_open_ms);
  }

  // Board reset: everything but the SD card and the fault counters is lost.
  void boot() {
    reset_state();
    emit("start");
    emit("echo:virtual printer ready");
  }

  void reset_state() {
    last_n = 0;
    hotend = bed = AMBIENT;
    hotend_target = bed_target = 0;
    motion.reset();
    queue.clear();
    partial.clear();
    queued_bytes = 0;
    held.clear();
    busy = Busy::none;
    uploading.reset();
    sd_printing = false;
    halted = false;
    greet_at.reset();
    emergency_line.clear();
  }

  // Feeds raw bytes from the host. Everything of one read is received before any of it is
  // processed, so the lines of one read are in flight together.
  Event feed(std::string_view bytes, Clock::time_point now) {
    if (in_bootloader(now)) {
      lost_on_open_bytes += static_cast<long>(bytes.size());
      return Event::none;
    }
    for (char c : bytes) {
      if (halted) return Event::none;  // dead until the next reset
      scan_emergency(c, now);          // ahead of the buffer, as an interrupt handler does
      if (halted) return Event::none;
      if (opt.rx_buffer > 0 && queued_bytes + partial.size() >= opt.rx_buffer) {
        ++rx_overflow_bytes;  // the receive buffer is full: the byte is lost
        continue;
      }
      if (c == '\n' || c == '\r') {
        if (!partial.empty()) arrive(std::move(partial));
        partial.clear();
      } else if (partial.size() < MAX_INPUT_LINE) {
        partial += c;
      }
    }
    return run(now);
  }

  // Writes the counters to the --stats file (a temporary file renamed over it, so a reader
  // never sees half of it).
  void write_stats() const {
    if (opt.stats.empty()) return;
    std::string tmp = opt.stats + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) {
      std::perror("virtualprinter: --stats");
      return;
    }
    std::string text = fmt::format(
        "program_lines {}\nline_errors {}\nresend_requests {}\ncorrupted {}\ndiscarded_lines {}\n"
        "second_in_flight {}\nrx_overflow_bytes {}\nlost_on_open_bytes {}\njunk_lines {}\ndropped_oks {}\n",
        program_lines, line_errors, resend_requests, corrupted, discarded_lines, second_in_flight, rx_overflow_bytes,
        lost_on_open_bytes, junk_lines, dropped_oks);
    bool ok = std::fputs(text.c_str(), f) >= 0;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), opt.stats.c_str()) != 0) {
      std::perror("virtualprinter: --stats");
      std::remove(tmp.c_str());
    }
  }

  // Advances time: the bootloader, heating, dwells, held answers, SD progress, auto-reports.
  Event tick(Clock::time_point now) {
    double dt = std::chrono::duration<double>(now - last_tick).count();
    last_tick = now;
    approach(hotend, hotend_target, dt);
    approach(bed, bed_target, dt);
    if (halted || in_bootloader(now)) return Event::none;
    if (opt.temp_interval > 0 && now >= next_auto_report) {
      emit(" T:" + fixed(hotend, 2) + " /" + fixed(hotend_target, 2) + " B:" + fixed(bed, 2) + " /" +
           fixed(bed_target, 2) + " @:0 B@:0");
      next_auto_report += auto_report_period();
      if (next_auto_report <= now) next_auto_report = now + auto_report_period();  // fell behind: no burst
    }
    if (sd_printing && sd_selected) {
      sd_pos = std::min<double>(sd_pos + SD_BYTES_PER_S * opt.speed * dt, double(sd[*sd_selected].size()));
      if (sd_pos >= double(sd[*sd_selected].size())) {
        sd_printing = false;
        emit("Done printing file");
      }
    }
    return run(now);
  }

  // Milliseconds until tick() has something to do (-1: nothing pending).
  int next_timeout_ms(Clock::time_point now) const {
    if (halted) return -1;
    auto until = [&](Clock::time_point t) {
      return static_cast<int>(
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1));
    };
    if (greet_at) return until(*greet_at);
    bool heating =
        hotend != (hotend_target > 0 ? hotend_target : AMBIENT) || bed != (bed_target > 0 ? bed_target : AMBIENT);
    int ms = busy != Busy::none || !held.empty() || sd_printing || heating ? 20 : -1;
    if (busy == Busy::dwell || busy == Busy::home || busy == Busy::motion || busy == Busy::hold)
      ms = std::min(ms, until(busy_until));  // on time for the paced moves
    if (opt.temp_interval > 0) ms = ms < 0 ? until(next_auto_report) : std::min(ms, until(next_auto_report));
    return ms;
  }

  std::string take_output() { return std::exchange(out, {}); }

  const Options& opt;

 private:
  enum class Busy { none, dwell, home, motion, heat_hotend, heat_bed, hold };  // motion: waits for the planner

  std::chrono::microseconds auto_report_period() const {
    return std::chrono::microseconds(static_cast<long long>(opt.temp_interval * 1e6));
  }

  // True while the bootloader still owns the port; greets once it hands over.
  bool in_bootloader(Clock::time_point now) {
    if (!greet_at) return false;
    if (now < *greet_at) return true;
    greet_at.reset();
    emit("start");
    emit("echo:virtual printer ready");
    next_auto_report = now + auto_report_period();
    return false;
  }

  // The emergency command (M108, M112, M410) a line holds, read as Marlin's emergency parser
  // reads the raw input: an optional line number, then the code, then a blank, '*', ';' or the end.
  static std::string emergency_code(std::string_view line) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string_view::npos) return {};
    if (line[i] == 'N' || line[i] == 'n') {
      i = line.find_first_not_of("-0123456789", i + 1);
      if (i == std::string_view::npos || (i = line.find_first_not_of(" \t", i)) == std::string_view::npos) return {};
    }
    size_t end = line.find_first_of(" \t*;", i);
    std::string code(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return code == "M108" || code == "M112" || code == "M410" ? code : std::string();
  }

  // Marlin's emergency parser: it sees every received byte, before the receive buffer (so also
  // what the buffer then loses) and while the command loop is held by a blocking command.
  void scan_emergency(char c, Clock::time_point now) {
    if (c != '\n' && c != '\r') {
      if (emergency_line.size() < 32) emergency_line += c;  // the code is at its start
      return;
    }
    std::string code = emergency_code(emergency_line);
    emergency_line.clear();
    if (code == "M108") {  // stop waiting: the heaters keep their targets
      if (busy == Busy::heat_hotend || busy == Busy::heat_bed) heat_cancelled = true;
    } else if (code == "M410") {  // quick stop: the moves end where they are
      motion.quick_stop(now);
      if (busy == Busy::home || busy == Busy::motion) busy_until = now;
    } else if (code == "M112") {  // kill: heaters off, and the board stops until it is reset
      emit(std::string(HALTED));
      hotend_target = bed_target = 0;
      queue.clear();
      partial.clear();
      queued_bytes = 0;
      held.clear();
      busy = Busy::none;
      sd_printing = false;
      halted = true;
    }
  }

  // Heats toward the target (cools toward the room when the target is 0) at the set rate.
  void approach(double& cur, double target, double dt) const {
    double goal = target > 0 ? target : AMBIENT;
    if (cur < goal)
      cur = std::min(goal, cur + dt * opt.heat_rate);
    else if (cur > goal)
      cur = std::max(goal, cur - dt * opt.heat_rate);
  }

  void emit(const std::string& line) {
    if (opt.verbose) std::fprintf(stderr, "<< %s\n", line.c_str());
    out += line;
    out += '\n';
  }

  std::string temp_text() const {
    return "T:" + fixed(hotend, 1) + " /" + fixed(hotend_target, 1) + " B:" + fixed(bed, 1) + " /" +
           fixed(bed_target, 1) + " @:0 B@:0";
  }

  static bool is_numbered(std::string_view line) {
    size_t i = line.find_first_not_of(" \t");
    return i != std::string_view::npos && (line[i] == 'N' || line[i] == 'n');
  }

  // A complete line enters the receive queue. If an earlier line is still unanswered (waiting in
  // the queue, or the blocking command whose answer is held) the host has two lines in flight;
  // that only matters when one of them is numbered, i.e. part of a print.
  void arrive(std::string line) {
    if (strip(line).empty()) return;
    const std::string* earlier = !queue.empty() ? &queue.back() : busy != Busy::none ? &busy_line : nullptr;
    bool out_of_band = !is_numbered(line) && !emergency_code(line).empty();  // meant to be sent any time
    if (earlier && !out_of_band && (is_numbered(*earlier) || is_numbered(line))) {
      ++second_in_flight;
      std::fprintf(stderr, "virtualprinter: second line in flight: %s\n", strip(line).c_str());
    }
    queued_bytes += line.size() + 1;  // with its line end
    queue.push_back(std::move(line));
  }

  // A line error: the error, the resend request and an "ok", then the receive buffer is flushed
  // (unless lenient): whatever arrived after the bad line is gone and must be written again.
  void reject(const std::string& why) {
    ++line_errors;
    emit("Error:" + why + ", Last Line: " + std::to_string(last_n));
    ++resend_requests;
    std::string wanted = std::to_string(last_n + 1);
    if (opt.damage_resend_number && wanted.size() >= 2) wanted.erase(0, 1);  // noise took the first digit
    emit("Resend: " + wanted);
    if (!opt.resend_without_ok) emit("ok");
    if (opt.lenient) return;
    long lost = static_cast<long>(queue.size()) + (partial.empty() ? 0 : 1);
    if (lost > 0 && opt.verbose) std::fprintf(stderr, "virtualprinter: %ld lines discarded\n", lost);
    discarded_lines += lost;
    queue.clear();
    partial.clear();
    queued_bytes = 0;
  }

  // Processes queued lines until one blocks.
  Event run(Clock::time_point now) {
    Event ev = Event::none;
    while (true) {
      if (busy != Busy::none) {
        if (!finish_busy(now)) return ev;
      }
      if (queue.empty()) return ev;
      std::string line = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= line.size() + 1;
      ev = handle(line, now);
      if (busy != Busy::none) busy_line = std::move(line);  // its answer is still to come
      if (ev == Event::drop) return ev;
    }
  }

  // True when the blocking command finished (its answer then goes out).
  bool finish_busy(Clock::time_point now) {
    bool done = false;
    switch (busy) {
      case Busy::dwell:
      case Busy::home:
      case Busy::motion:
        done = now >= busy_until;
        break;
      case Busy::heat_hotend:
        done = hotend == hotend_target || heat_cancelled;
        break;  // `approach` lands on it
      case Busy::heat_bed:
        done = bed == bed_target || heat_cancelled;
        break;
      case Busy::hold:
        done = now >= busy_until;
        break;
      case Busy::none:
        return true;
    }
    if (!done) {
      if (busy == Busy::heat_hotend || busy == Busy::heat_bed) {
        if (now >= next_temp_report) {
          emit(temp_text() + " W:?");
          next_temp_report = now + std::chrono::milliseconds(TEMP_REPORT_MS);
        }
      }
      if (busy != Busy::hold && now >= next_keepalive) {
        emit("echo:busy: processing");
        next_keepalive = now + std::chrono::milliseconds(KEEPALIVE_MS);
      }
      return false;
    }
    busy = Busy::none;
    for (auto& h : held) emit(h);
    held.clear();
    return true;
  }

  void start_busy(Busy kind, Clock::time_point now, double seconds = 0) {
    busy = kind;
    heat_cancelled = false;
    busy_until = now + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    next_keepalive = now + std::chrono::milliseconds(KEEPALIVE_MS);
    next_temp_report = now + std::chrono::milliseconds(TEMP_REPORT_MS);
  }

  // Answers go out now, or after the acknowledgement delay.
  void answer(std::vector<std::string> lines, Clock::time_point now) {
    spoil(lines);
    if (busy != Busy::none) {  // a blocking command: its answer waits for its end
      for (auto& l : lines) held.push_back(std::move(l));
      return;
    }
    if (opt.ack_delay_ms > 0) {
      for (auto& l : lines) held.push_back(std::move(l));
      start_busy(Busy::hold, now, opt.ack_delay_ms / 1000.0);
      return;
    }
    for (auto& l : lines) emit(l);
  }

  // The faults listed for the numbered line being answered, applied to its answer (which ends in
  // its "ok"): the "ok" dropped, written "OK", preceded by NULs or a long text, junk behind it.
  void spoil(std::vector<std::string>& lines) {
    if (!answering || lines.empty() || lines.back().rfind("ok", 0) != 0) return;
    long long n = *answering;
    answering.reset();  // one answer per line
    std::string& ok = lines.back();
    if (drop_ok_pending.erase(n) > 0) {
      ++dropped_oks;
      lines.pop_back();
    } else {
      if (upper_ok_pending.erase(n) > 0) ok.replace(0, 2, "OK");
      if (opt.nul_before.count(n) > 0) ok.insert(0, NULS_BEFORE_OK, '\0');
      if (long_reply_pending.erase(n) > 0) ok.insert(0, long_reply_text());
    }
    if (junk_pending.erase(n) > 0) {
      ++junk_lines;
      lines.emplace_back(JUNK_LINE);
    }
  }

  // Printable text without a line end (and without "ok" in it), LONG_REPLY_BYTES of it.
  static std::string long_reply_text() {
    constexpr std::string_view pattern = "ABCDEFGHIJ0123456789 ";
    std::string t;
    t.reserve(LONG_REPLY_BYTES);
    while (t.size() < LONG_REPLY_BYTES) t += pattern.substr(0, std::min(pattern.size(), LONG_REPLY_BYTES - t.size()));
    return t;
  }

  Event handle(const std::string& raw, Clock::time_point now) {
    if (opt.verbose) std::fprintf(stderr, ">> %s\n", raw.c_str());
    answering.reset();
    std::string text = strip(raw);
    if (text.empty()) return Event::none;
    std::string cmd = text;
    if (text[0] == 'N' || text[0] == 'n') {
      size_t star = text.rfind('*');
      size_t sp = text.find(' ');
      auto n = parse_int(text.substr(1, std::min(sp, star) - 1));
      if (!n) {
        reject("Line Number is not Last Line Number+1");
        return Event::none;
      }
      if (star == std::string::npos) {
        reject("No Checksum with line number");
        return Event::none;
      }
      unsigned sum = 0;
      for (size_t i = 0; i < star; ++i) sum ^= static_cast<unsigned char>(text[i]);
      auto given = parse_int(strip(std::string_view(text).substr(star + 1)));
      bool damaged = opt.corrupt > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < opt.corrupt;
      if (corrupt_pending.erase(*n) > 0) damaged = true;  // listed: damaged on its first arrival
      if (damaged) ++corrupted;
      if (!given || *given != static_cast<long long>(sum) || damaged) {
        reject("checksum mismatch");
        return Event::none;
      }
      cmd = sp == std::string::npos || sp > star ? std::string()
                                                 : strip(std::string_view(text).substr(sp + 1, star - sp - 1));
      bool m110 = cmd.find("M110") != std::string::npos;
      if (!m110 && *n != last_n + 1) {
        reject("Line Number is not Last Line Number+1");
        return Event::none;
      }
      last_n = *n;
      answering = *n;
    }
    // Strip a trailing comment the host may have left.
    if (size_t semi = cmd.find(';'); semi != std::string::npos) cmd = strip(cmd.substr(0, semi));
    if (cmd.empty()) {
      answer({"ok"}, now);
      return Event::none;
    }

    std::string code = cmd.substr(0, cmd.find(' '));
    for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool program_line = code != "M105" && code != "M110";  // not the host's probes or renumbering
    // The board goes (restarts, or the cable is pulled) as the line after the N-th arrives: that
    // line is never executed nor answered, as on a real board that browns out or is unplugged.
    if (program_line && opt.reset_after >= 0 && program_lines == opt.reset_after && !reset_done) {
      reset_done = true;
      answering.reset();
      boot();
      return Event::none;
    }
    if (program_line && opt.drop_after >= 0 && program_lines == opt.drop_after && !drop_done) {
      drop_done = true;
      answering.reset();
      return Event::drop;
    }
    if (record && program_line) {
      std::fputs(cmd.c_str(), record);
      std::fputc('\n', record);
      std::fflush(record);
    }

    if (uploading && code != "M29") {
      sd[*uploading] += cmd + "\n";
      answer({"ok"}, now);
    } else {
      execute(code, cmd, now);
    }
    return program_line ? count_program_line() : Event::none;
  }

  // Fault injection counts the accepted program lines (what the record holds).
  Event count_program_line() {
    ++program_lines;
    return Event::none;
  }

  void execute(const std::string& code, const std::string& cmd, Clock::time_point now) {
    // seconds until the planned moves have ended, which M400, G4, G28, M18 and M84 wait for first
    double planned = std::chrono::duration<double>(motion.idle_at(now) - now).count();
    if (code == "G0" || code == "G1" || code == "G2" || code == "G3") {
      MoveKind kind = code == "G2"   ? MoveKind::clockwise_arc
                      : code == "G3" ? MoveKind::counterclockwise_arc
                                     : MoveKind::line;
      Clock::time_point room = motion.move(kind, move_words(cmd), now);
      if (room > now) start_busy(Busy::motion, now, std::chrono::duration<double>(room - now).count());
    } else if (code == "G28") {
      motion.home();
      start_busy(Busy::home, now, planned + 0.5 / opt.speed);
    } else if (code == "G4") {
      double s = word(cmd, 'S').value_or(0) + word(cmd, 'P').value_or(0) / 1000.0;
      start_busy(Busy::dwell, now, planned + s / opt.speed);
    } else if ((code == "M400" || code == "M18" || code == "M84") && planned > 0) {
      start_busy(Busy::motion, now, planned);
    } else if (code == "G90" || code == "G91") {
      motion.set_relative(code == "G91");
    } else if (code == "M82" || code == "M83") {
      motion.set_relative_e(code == "M83");
    } else if (code == "G92") {
      motion.set_position(move_words(cmd));
    } else if (code == "M220") {
      if (auto s = word(cmd, 'S')) motion.set_feed_percent(*s);
    } else if (code == "M104" || code == "M109") {
      if (auto s = word(cmd, 'S')) hotend_target = *s;
      if (code == "M109" && hotend_target > 0) start_busy(Busy::heat_hotend, now);
    } else if (code == "M140" || code == "M190") {
      if (auto s = word(cmd, 'S')) bed_target = *s;
      if (code == "M190" && bed_target > 0) start_busy(Busy::heat_bed, now);
    } else if (code == "M105") {
      answer({"ok " + temp_text()}, now);
      return;
    } else if (code == "M114") {
      const virtual_printer::Axes& at = motion.position();  // where the planned moves go
      answer({"X:" + fixed(at.x, 2) + " Y:" + fixed(at.y, 2) + " Z:" + fixed(at.z, 2) + " E:" + fixed(at.e, 2) +
                  " Count X:0 Y:0 Z:0",
              "ok"},
             now);
      return;
    } else if (code == "M115") {
      answer({"FIRMWARE_NAME:Ambrel virtual printer " AMBREL_VERSION
              " PROTOCOL_VERSION:1.0 MACHINE_TYPE:Virtual EXTRUDER_COUNT:1",
              "Cap:AUTOREPORT_TEMP:0", opt.no_card ? "Cap:SDCARD:0" : "Cap:SDCARD:1", "ok"},
             now);
      return;
    } else if (code == "M110") {
      if (auto n = word(cmd, 'N')) last_n = static_cast<long>(*n);
    } else if (opt.no_card && (code == "M20" || code == "M21" || code == "M23" || code == "M24" || code == "M27" ||
                               code == "M28" || code == "M30")) {
      // what Marlin 2 answers to card commands with an empty slot
      answer({"echo:No media", "ok"}, now);
      return;
    } else if (code == "M20") {
      std::vector<std::string> r{"Begin file list"};
      for (auto& [name, body] : sd) r.push_back(name + " " + std::to_string(body.size()));
      r.push_back("End file list");
      r.push_back("ok");
      answer(std::move(r), now);
      return;
    } else if (code == "M21") {
      answer({"echo:SD card ok", "ok"}, now);
      return;
    } else if (code == "M23") {
      std::string name = strip(cmd.substr(3));
      auto it = sd.find(name);
      if (it == sd.end()) {
        answer({"open failed, File: " + name + ".", "ok"}, now);
      } else {
        sd_selected = name;
        sd_pos = 0;
        answer({"File opened: " + name + " Size: " + std::to_string(it->second.size()), "File selected", "ok"}, now);
      }
      return;
    } else if (code == "M24") {
      if (sd_selected) sd_printing = true;
    } else if (code == "M25") {
      sd_printing = false;
    } else if (code == "M26") {
      if (auto s = word(cmd, 'S')) sd_pos = *s;
    } else if (code == "M27") {
      if (sd_selected && (sd_printing || sd_pos > 0))
        answer({"SD printing byte " + std::to_string(static_cast<long long>(sd_pos)) + "/" +
                    std::to_string(sd[*sd_selected].size()),
                "ok"},
               now);
      else
        answer({"Not SD printing", "ok"}, now);
      return;
    } else if (code == "M28") {
      std::string name = strip(cmd.substr(3));
      sd[name].clear();
      uploading = name;
      answer({"Writing to file: " + name, "ok"}, now);
      return;
    } else if (code == "M29") {
      uploading.reset();
      answer({"Done saving file.", "ok"}, now);
      return;
    } else if (code == "M30") {
      // the firmware closes whatever file is open first, a file being printed included
      sd_selected.reset();
      sd_printing = false;
      sd_pos = 0;
      std::string name = strip(cmd.substr(3));
      if (sd.erase(name))
        answer({"File deleted:" + name, "ok"}, now);
      else
        answer({"Deletion failed, File: " + name + ".", "ok"}, now);
      return;
    } else if (code == "M400" || code == "M84" || code == "M106" || code == "M107" || code == "M108" ||
               code == "M410" || code == "M117" || code == "M999" || code == "G21" || code == "M300" ||
               code == "M221" || code == "M900" || code == "M201" || code == "M203" || code == "M204" ||
               code == "M205" || code == "M18" || code == "M17" || code == "M502" || code == "M500" || code == "M501" ||
               code == "M503" || code[0] == 'T') {
      // accepted without effect in this emulation
    } else {
      answer({"echo:Unknown command: \"" + cmd + "\"", "ok"}, now);
      return;
    }
    answer({"ok"}, now);
  }

  std::mt19937_64 rng;
  std::FILE* record = nullptr;
  std::string partial, out;
  std::deque<std::string> queue;  // received complete lines not yet processed
  size_t queued_bytes = 0;        // their size with line ends
  std::string busy_line;          // the blocking line whose answer is held
  std::vector<std::string> held;
  std::set<long long> corrupt_pending;
  std::set<long long> long_reply_pending, junk_pending, drop_ok_pending, upper_ok_pending;  // not yet applied
  std::optional<long long> answering;         // the number of the numbered line whose answer is due
  std::optional<Clock::time_point> greet_at;  // the bootloader hands over then
  std::string emergency_line;                 // the start of the line the emergency parser is reading
  bool heat_cancelled = false;                // M108 ended the heating wait
  bool halted = false;                        // M112: dead until reset
  Clock::time_point next_auto_report;
  long last_n = 0;
  // Counters (--stats).
  long program_lines = 0, line_errors = 0, resend_requests = 0, corrupted = 0, discarded_lines = 0,
       second_in_flight = 0, rx_overflow_bytes = 0, lost_on_open_bytes = 0, junk_lines = 0, dropped_oks = 0;
  bool reset_done = false, drop_done = false;
  double hotend = AMBIENT, bed = AMBIENT, hotend_target = 0, bed_target = 0;
  Busy busy = Busy::none;
  Clock::time_point busy_until, next_keepalive, next_temp_report, last_tick = Clock::now();
  std::map<std::string, std::string, CaselessLess> sd;  // name as first written -> content
  std::optional<std::string> sd_selected, uploading;
  double sd_pos = 0;
  bool sd_printing = false;
  Motion motion;  // position, modes, feed rate and the planned moves
};

// Writes everything, waiting for room; false when the host is gone.
bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Serves one attached host until it leaves, the connection is dropped by a fault, the idle
// time runs out or a signal arrives. Returns false when the program should stop.
enum class Served { host_left, dropped, stop };

Served serve(Firmware& fw, int fd, Clock::time_point& last_input) {
  fw.attach(Clock::now());
  if (!write_all(fd, fw.take_output())) return Served::host_left;
  char buf[4096];
  while (true) {
    auto now = Clock::now();
    int timeout = fw.next_timeout_ms(now);
    if (fw.opt.idle_exit > 0) {
      double left = fw.opt.idle_exit - std::chrono::duration<double>(now - last_input).count();
      if (left <= 0) return Served::stop;
      int idle_ms = static_cast<int>(left * 1000) + 1;
      timeout = timeout < 0 ? idle_ms : std::min(timeout, idle_ms);
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {sig_pipe[0], POLLIN, 0}};
    int n = poll(p, 2, timeout);
    if (n < 0 && errno != EINTR) return Served::stop;
    if (p[1].revents) return Served::stop;
    now = Clock::now();
    Firmware::Event ev = Firmware::Event::none;
    if (p[0].revents & POLLIN) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        last_input = now;
        fw.tick(now);
        ev = fw.feed(std::string_view(buf, size_t(r)), now);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        return Served::host_left;
      }
    } else if (p[0].revents & (POLLHUP | POLLERR)) {
      return Served::host_left;
    } else {
      ev = fw.tick(now);
    }
    std::string out = fw.take_output();
    if (!out.empty() && !write_all(fd, out)) return Served::host_left;
    if (ev == Firmware::Event::drop) return Served::dropped;
  }
}

bool wait_signal_or(int ms) {
  pollfd p{sig_pipe[0], POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

int run_pty(Firmware& fw, const Options& opt) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
    std::perror("virtualprinter: pseudo-terminal");
    return 1;
  }
  std::string path = ptsname(master);
  termios t{};
  tcgetattr(master, &t);
  cfmakeraw(&t);  // applies to the terminal the host opens
  tcsetattr(master, TCSANOW, &t);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // Open and close the terminal once so that "no host attached" shows as a hang-up, and a
  // host attaching shows as its end.
  ::close(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!opt.link.empty()) {
    ::unlink(opt.link.c_str());
    if (::symlink(path.c_str(), opt.link.c_str()) < 0) std::perror("virtualprinter: --link");
  }
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);

  auto last_input = Clock::now();
  int rc = 0;
  while (true) {
    pollfd p{master, POLLIN, 0};
    poll(&p, 1, 0);
    if (p.revents & POLLHUP) {  // no host attached
      if (opt.idle_exit > 0 && std::chrono::duration<double>(Clock::now() - last_input).count() > opt.idle_exit) break;
      if (wait_signal_or(HANGUP_POLL_MS)) break;
      continue;
    }
    Served s = serve(fw, master, last_input);
    fw.write_stats();
    if (s == Served::stop) break;
    if (s == Served::dropped) break;  // unplugged: the terminal goes away with the program
    // The host left: drop what it may have left behind, but only while nobody is attached. A
    // host often opens the port twice in a row (a settings tool, then itself); what the second
    // one writes is already its own.
    char buf[256];
    while (true) {
      pollfd q{master, POLLIN, 0};
      if (poll(&q, 1, 0) <= 0 || !(q.revents & POLLHUP) || ::read(master, buf, sizeof buf) <= 0) break;
    }
  }
  if (!opt.link.empty()) ::unlink(opt.link.c_str());
  ::close(master);
  return rc;
}

int run_tcp(Firmware& fw, const Options& opt) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  a.sin_port = htons(static_cast<uint16_t>(opt.tcp_port));
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(lfd, 4) < 0) {
    std::perror("virtualprinter: listen");
    return 1;
  }
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("127.0.0.1:%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  auto last_input = Clock::now();
  while (true) {
    int timeout = -1;
    if (opt.idle_exit > 0) {
      double left = opt.idle_exit - std::chrono::duration<double>(Clock::now() - last_input).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left * 1000) + 1;
    }
    pollfd p[2] = {{lfd, POLLIN, 0}, {sig_pipe[0], POLLIN, 0}};
    int n = poll(p, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    last_input = Clock::now();
    Served s = serve(fw, c, last_input);
    ::close(c);
    fw.write_stats();
    if (s == Served::stop) break;
  }
  ::close(lfd);
  return 0;
}

// A comma-separated list of line numbers ("3,17,200") into `into`.
bool parse_numbers(const std::string& s, std::set<long long>& into) {
  for (size_t start = 0; start <= s.size();) {
    size_t comma = std::min(s.find(',', start), s.size());
    auto n = parse_int(strip(std::string_view(s).substr(start, comma - start)));
    if (!n) return false;
    into.insert(*n);
    start = comma + 1;
  }
  return true;
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto number = [&]() -> std::optional<double> {
      auto v = value();
      return v ? parse_double(*v) : std::nullopt;
    };
    std::optional<double> v;
    if (a == "--tcp") {
      if (!(v = number())) return false;
      o.tcp = true;
      o.tcp_port = static_cast<int>(*v);
    } else if (a == "--link") {
      auto s = value();
      if (!s) return false;
      o.link = *s;
    } else if (a == "--record") {
      auto s = value();
      if (!s) return false;
      o.record = *s;
    } else if (a == "--seed") {
      if (!(v = number())) return false;
      o.seed = static_cast<uint64_t>(*v);
    } else if (a == "--corrupt") {
      if (!(v = number())) return false;
      o.corrupt = *v;
    } else if (a == "--reset-after") {
      if (!(v = number())) return false;
      o.reset_after = static_cast<long>(*v);
    } else if (a == "--drop-after") {
      if (!(v = number())) return false;
      o.drop_after = static_cast<long>(*v);
    } else if (a == "--ack-delay") {
      if (!(v = number())) return false;
      o.ack_delay_ms = static_cast<int>(*v);
    } else if (a == "--heat-rate") {
      if (!(v = number()) || *v <= 0) return false;
      o.heat_rate = *v;
    } else if (a == "--speed") {
      if (!(v = number()) || *v <= 0) return false;
      o.speed = *v;
    } else if (a == "--pace") {
      if (!(v = number()) || *v < 0) return false;
      o.pace = *v;
    } else if (a == "--idle-exit") {
      if (!(v = number())) return false;
      o.idle_exit = *v;
    } else if (a == "--stats") {
      auto s = value();
      if (!s) return false;
      o.stats = *s;
    } else if (a == "--corrupt-lines" || a == "--nul-before" || a == "--junk-at") {
      auto s = value();
      auto& into = a == "--corrupt-lines" ? o.corrupt_lines : a == "--nul-before" ? o.nul_before : o.junk_at;
      if (!s || !parse_numbers(*s, into)) return false;
    } else if (a == "--long-reply-at" || a == "--drop-ok-at" || a == "--upper-ok-at") {
      auto s = value();
      auto n = s ? parse_int(strip(*s)) : std::nullopt;
      if (!n) return false;
      (a == "--long-reply-at" ? o.long_reply_at : a == "--drop-ok-at" ? o.drop_ok_at : o.upper_ok_at).insert(*n);
    } else if (a == "--lose-on-open") {
      if (!(v = number()) || *v < 0) return false;
      o.lose_on_open_ms = static_cast<int>(*v);
    } else if (a == "--temp-interval") {
      if (!(v = number()) || !(*v > 0)) return false;
      o.temp_interval = *v;
    } else if (a == "--resend-without-ok") {
      o.resend_without_ok = true;
    } else if (a == "--damage-resend-number") {
      o.damage_resend_number = true;
    } else if (a == "--lenient") {
      o.lenient = true;
    } else if (a == "--no-card") {
      o.no_card = true;
    } else if (a == "--rx-buffer") {
      if (!(v = number()) || *v < 0) return false;
      o.rx_buffer = static_cast<size_t>(*v);
    } else if (a == "--verbose") {
      o.verbose = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_args(argc, argv, opt)) {
    usage();
    return 2;
  }
  if (pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) < 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Firmware fw(opt);
  int rc = opt.tcp ? run_tcp(fw, opt) : run_pty(fw, opt);
  fw.write_stats();
  return rc;
}
