// main() of the window tests: one wx application for the whole run, with an active event
// loop, so tests create windows, post events and pump them (tests/gui_fixture.hpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrel/base/process.hpp"

#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/wx.h>

namespace {
class TestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
  using wxApp::DeletePendingObjects;  // protected in wx; main() flushes the pending deletions
};

// The main window captures standard output into its log pane while it lives; failures that
// happen then are echoed to the real standard error as well, so they are not lost.
class FailureEcho : public testing::EmptyTestEventListener {
 public:
  explicit FailureEcho(int fd) : fd_(fd) {}
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed() || !redirected()) return;
    std::string text = std::string(result.file_name() ? result.file_name() : "?") + ":" +
                       std::to_string(result.line_number()) + ": Failure\n" + result.message() + "\n";
    (void)!::write(fd_, text.data(), text.size());
  }

 private:
  bool redirected() const {
    struct stat now {
    }, real{};
    return ::fstat(1, &now) == 0 && ::fstat(fd_, &real) == 0 &&
           (now.st_ino != real.st_ino || now.st_dev != real.st_dev);
  }
  int fd_;
};
// Tests that drive the real pointer and keyboard (the X test extension) must not share their X
// server with the other window tests ctest runs beside them: a window another test opens on top
// would take their clicks. Built with AMBREL_PRIVATE_DISPLAY (the build sets it for those
// programs), each run gets an X server of its own for its lifetime. A run that was given its screen by a
// test (AMBREL_SCREEN) keeps it. The server ends with its last client, so a run that crashes
// leaves none behind.
#ifdef AMBREL_PRIVATE_DISPLAY
constexpr bool kPrivateDisplay = true;
#else
constexpr bool kPrivateDisplay = false;
#endif

class PrivateDisplay {
 public:
  PrivateDisplay() {
    if (!kPrivateDisplay || std::getenv("AMBREL_SCREEN")) return;
    try {
      server_ = ambrel::spawn_words({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                                     "-terminate"},
                                    ambrel::Redirect::pipe, ambrel::Redirect::null);
      std::optional<std::string> number = server_.read_line();
      if (!number || number->empty()) {
        fprintf(stderr, "window tests: Xvfb did not start; using the shared display\n");
        return;
      }
      const std::string display = ":" + *number;
      ::setenv("DISPLAY", display.c_str(), 1);
    } catch (const std::exception& e) {
      fprintf(stderr, "window tests: no private X server (%s); using the shared display\n", e.what());
    }
  }
  ~PrivateDisplay() { stop(); }
  void stop() {
    if (!server_.running()) return;
    server_.terminate();
    if (!server_.wait_for(std::chrono::seconds(5))) server_.kill();
  }

 private:
  ambrel::ChildProcess server_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> original(argv, argv + argc);  // before the test framework takes its flags out
  original.push_back(nullptr);
  testing::InitGoogleTest(&argc, argv);
  // listing the tests (ctest's discovery) needs no display
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  testing::UnitTest::GetInstance()->listeners().Append(new FailureEcho(::dup(2)));
  PrivateDisplay display;
  wxApp::SetInstance(new TestApp);
  if (!wxEntryStart(argc, argv)) {
    // A busy X server now and then refuses a connection among many test processes: start
    // afresh a few times before giving up.
    const char* tries = std::getenv("AMBREL_GUI_TEST_TRY");
    int tried = tries ? std::atoi(tries) : 0;
    if (std::getenv("DISPLAY") && tried < 3) {
      std::string next = std::to_string(tried + 1);
      ::setenv("AMBREL_GUI_TEST_TRY", next.c_str(), 1);
      ::usleep(300000);
      display.stop();
      ::execv("/proc/self/exe", original.data());
    }
    fprintf(stderr, "window tests: cannot open the display (is DISPLAY set?)\n");
    return 1;
  }
  // where the window tests leave their pictures
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(AMBREL_BIN_DIR).parent_path() / "screenshots", ec);
  // the toolkit's own log messages go to standard error, not to a message box nobody will close
  delete wxLog::SetActiveTarget(new wxLogStderr());
  // a failed toolkit check fails the test instead of opening a dialog nobody will close
  wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                        const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str(), line) << "toolkit check failed in " << func.utf8_str() << ": " << cond.utf8_str()
                                          << " " << msg.utf8_str();
  });
  wxTheApp->CallOnInit();
  wxInitAllImageHandlers();
  int status;
  {
    wxEventLoop loop;
    wxEventLoopActivator active(&loop);
    status = RUN_ALL_TESTS();
    // windows destroyed by the tests go away for real before the toolkit shuts down
    wxTheApp->ProcessPendingEvents();
    static_cast<TestApp*>(wxTheApp)->DeletePendingObjects();
  }
  wxTheApp->OnExit();
  wxEntryCleanup();
  return status;
}
