// main() of the window tests: one wx application for the whole run, with an active event
// loop, so tests create windows, post events and pump them (tests/gui_fixture.hpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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
}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> original(argv, argv + argc);  // before the test framework takes its flags out
  original.push_back(nullptr);
  testing::InitGoogleTest(&argc, argv);
  // listing the tests (ctest's discovery) needs no display
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  testing::UnitTest::GetInstance()->listeners().Append(new FailureEcho(::dup(2)));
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
