// main() of the window tests: one wx application for the whole run, with an active event
// loop, so tests create windows, post events and pump them (tests/gui_fixture.hpp).
#include <gtest/gtest.h>

#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/wx.h>

namespace {
class TestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
  using wxApp::DeletePendingObjects;  // protected in wx; main() flushes the pending deletions
};
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // listing the tests (ctest's discovery) needs no display
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  wxApp::SetInstance(new TestApp);
  if (!wxEntryStart(argc, argv)) {
    fprintf(stderr, "window tests: cannot open the display (is DISPLAY set?)\n");
    return 1;
  }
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
