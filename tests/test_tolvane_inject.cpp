// G-code put into a layer and a layer rewritten from the viewers' Inject and Edit tools, and the
// loaded file edited from Tools > Edit..., in the main window: the lines go into the program at
// their layer and reach the printer there when it is printed, an edit replaces exactly the
// layer's lines, the viewers show the changed program, and none of it is allowed while the
// program is printed or its print paused.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/menu.h>
#include <wx/textctrl.h>

#include "ambrel/base/process.hpp"
#include "ambrel/base/text.hpp"
#include "ambrel/gui/tools/injector.hpp"
#include "ambrel/gui/tools/macro_editor.hpp"
#include "ambrel/gui/viz/gcview.hpp"
#include "ambrel/gui/viz/gviz.hpp"
#include "ambrel/gui/viz/gvizwindow.hpp"
#include "ambrel/model/gcoder.hpp"
#include "link_peers.hpp"
#include "screen_test.hpp"
#include "tolvane_fixture.hpp"

namespace {
using namespace ambrel;
using namespace gui_test;
namespace fs = std::filesystem;

const std::string kFixture = std::string(AMBREL_FIXTURES) + "/cube20_prusaslicer.gcode";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The program's lines in the order a print sends them.
std::vector<std::string> flat_lines(const GCode& g) {
  std::vector<std::string> out;
  for (size_t k = 0; k < g.size(); ++k) {
    auto [layer, line] = g.idxs(k);
    out.emplace_back(g.record(layer, line).raw());
  }
  return out;
}

// What the printer records of a print of those lines: without comments, blanks and the link's
// own M105 and M110.
std::vector<std::string> printed(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& raw : lines) {
    std::string t = strip(strip_comments(raw));
    if (t.empty() || t.rfind("M105", 0) == 0 || t.rfind("M110", 0) == 0) continue;
    out.push_back(t);
  }
  return out;
}

// Index of the first flat line of a layer.
size_t layer_start(const GCode& g, size_t layer) {
  for (size_t k = 0; k < g.size(); ++k)
    if (g.idxs(k).first == layer) return k;
  return g.size();
}

std::string text_of(const wxString& s) { return std::string(s.utf8_str()); }

struct InjectWindow : Window {
  // Whether the log pane shows `text` (it takes what was logged on a timer).
  bool logged(const std::string& text) { return pump_until([&] { return contains(logtext(), text); }); }
  // Loads a file as File > Open does; the program, once the viewers have it all.
  std::shared_ptr<GCode> load(const std::string& file) {
    const std::weak_ptr<GCode> before = w->fgcode.get();
    w->do_load(file);
    if (!pump_until([&] { return !w->loading_gcode && w->fgcode.get() && w->fgcode.get() != before.lock(); }, 20000))
      return nullptr;
    auto program = w->fgcode.get();
    if (!pump_until([&] { return shown_layers() > 0; }, 20000)) return nullptr;
    pump(200);
    return program;
  }
  // Layers the separate viewer offers (2D: viz layers; 3D: drawn layers).
  size_t shown_layers() {
    if (auto* frame = dynamic_cast<gui::GcodeViewFrame*>(w->viz_window())) {
      auto model = frame->current_model();
      return model && model->fully_loaded() ? model->max_layers() : 0;
    }
    return dynamic_cast<gui::GvizWindow*>(w->viz_window())->p().viz_layer_count();
  }
  // The separate viewer on layer `n` (its slider's value), then its toolbar's tool `tool`; the
  // editor that opened, if any.
  gui::MacroEditor* use_tool(int n, int tool) {
    auto* frame = dynamic_cast<gui::GvizBaseFrame*>(w->viz_window());
    frame->layerslider()->SetValue(n);
    wxCommandEvent slide(wxEVT_SLIDER, frame->layerslider()->GetId());
    frame->process_slider(slide);
    w->layer_editor = nullptr;
    wxCommandEvent event(wxEVT_TOOL, tool);
    frame->GetEventHandler()->ProcessEvent(event);
    pump(50);
    return dynamic_cast<gui::MacroEditor*>(w->layer_editor.get());
  }
  // The program layer the separate viewer shows as `n`.
  size_t program_layer(int n) {
    if (auto* frame = dynamic_cast<gui::GcodeViewFrame*>(w->viz_window()))
      return frame->current_model()->layers()[size_t(n) - 1]->slice->layer;
    auto& view = dynamic_cast<gui::GvizWindow*>(w->viz_window())->p();
    for (size_t layer = 0; layer < w->fgcode.get()->all_layers.size(); ++layer)
      if (view.viz_layer_of(layer) == n) return layer;
    ADD_FAILURE() << "no program layer for viz layer " << n;
    return 0;
  }
  // Types `text` into the editor and presses its Save button.
  void save(gui::MacroEditor* editor, const std::string& text) {
    editor->text_area()->SetValue(wxString::FromUTF8(text));
    auto* button = dynamic_cast<wxButton*>(editor->FindWindow(wxID_SAVE));
    ASSERT_NE(button, nullptr);
    wxCommandEvent event(wxEVT_BUTTON, wxID_SAVE);
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
    pump(50);
  }
  // Tools > Edit..., as the menu runs it; the editor it opened, if any.
  gui::MacroEditor* tools_edit() {
    wxMenuBar* bar = w->GetMenuBar();
    wxMenu* tools = bar->GetMenu(size_t(bar->FindMenu("Tools")));
    wxMenuItem* item = tools->FindItemByPosition(0);
    EXPECT_EQ(text_of(item->GetItemLabel()), "&Edit...");
    EXPECT_EQ(text_of(item->GetHelp()), " Edit open file");
    w->layer_editor = nullptr;
    wxCommandEvent event(wxEVT_MENU, item->GetId());
    w->GetEventHandler()->ProcessEvent(event);
    pump(50);
    return dynamic_cast<gui::MacroEditor*>(w->layer_editor.get());
  }
  void close_editors() {
    for (wxWindow* top : wxTopLevelWindows)
      if (auto* editor = dynamic_cast<gui::MacroEditor*>(top)) editor->Destroy();
    pump(50);
  }
  // Prints the loaded program to a fresh virtual printer; what it recorded.
  std::vector<std::string> print_and_record() {
    const std::string record = link_test::temp_path("inject-record");
    std::vector<std::string> got;
    {
      link_test::VirtualPrinter printer({"--record", record, "--heat-rate", "1000000", "--speed", "1000"});
      EXPECT_TRUE(connect_to(printer.address, "250000"));
      EXPECT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
      w->printfile();
      EXPECT_TRUE(pump_until([&] { return w->p->printing.load(); })) << logtext();
      EXPECT_TRUE(pump_until([&] { return !w->p->printing && w->p->print_completed(); }, 120000)) << logtext();
      w->connectbtn_cb();
      EXPECT_TRUE(pump_until([&] { return w->connectbtn->GetLabel() == "&Connect"; }));
      got = link_test::read_lines(record);
    }
    std::remove(record.c_str());
    return got;
  }
};

}  // namespace

// The dialogs' titles: the layer number as the viewer shows it, its Z to three decimals, 0 for a
// layer without one.
TEST(InjectorTitles, NameTheLayerAndItsZ) {
  EXPECT_EQ(gui::injector_title(3, 0.25), "Inject G-Code at layer 3 (Z = 0.250)");
  EXPECT_EQ(gui::injector_edit_title(12, 10.0), "Edit G-Code of layer 12 (Z = 10.000)");
  EXPECT_EQ(gui::injector_title(0, std::nullopt), "Inject G-Code at layer 0 (Z = 0.000)");
  EXPECT_EQ(gui::injector_edit_title(1, std::nullopt), "Edit G-Code of layer 1 (Z = 0.000)");
}

// From each separate viewer (2D counts its layers from 0, 3D its drawn layers from 1), lines
// injected at the first, a middle and the last layer: the dialog's title, the log line, the
// program, the viewers fed the changed program, and the printer receiving the lines at the start
// of their layers.
TEST_F(InjectWindow, InjectedLinesReachThePrinterAtTheirLayer) {
  for (const bool three_d : {false, true}) {
    SCOPED_TRACE(three_d ? "3D viewer" : "2D viewer");
    write_text(rc, std::string("set rpc_server False\n") +
                       (three_d ? "set viz3d True\n" : "set mainviz 2D\nset viz3d False\n"));
    open();
    ASSERT_EQ(dynamic_cast<gui::GcodeViewFrame*>(w->viz_window()) != nullptr, three_d);
    w->show_viz_window();
    auto program = load(kFixture);
    ASSERT_TRUE(program) << logtext();
    const int count = int(shown_layers());
    ASSERT_GT(count, 10);
    const int first = three_d ? 1 : 0, last = three_d ? count : count - 1;
    auto want = flat_lines(*program);
    for (const int n : {first, count / 2, last}) {
      SCOPED_TRACE(n);
      const size_t layer = program_layer(n);
      gui::MacroEditor* editor = use_tool(n, gui::TOOL_INJECT);
      ASSERT_NE(editor, nullptr) << logtext();
      EXPECT_EQ(text_of(editor->GetTitle()), fmt::format("Inject G-Code at layer {} (Z = {:.3f})", n,
                                                         program->all_layers[layer].z.value_or(0)));
      EXPECT_EQ(text_of(editor->text_area()->GetValue()), "");
      const size_t at = layer_start(*program, layer);
      const std::vector<std::string> lines{"M117 layer " + std::to_string(n), "G4 P0"};
      save(editor, "\n  " + lines[0] + "  \n\n" + lines[1] + "\n");
      EXPECT_TRUE(logged(fmt::format("Successfully injected 2 lines at beginning of layer {}", n)))
          << logtext();
      want.insert(want.begin() + long(at), lines.begin(), lines.end());
      EXPECT_EQ(flat_lines(*program), want);
      // fed the changed program (which sets its slider to the start), the separate viewer shows
      // the same layer again
      auto* frame = dynamic_cast<gui::GvizBaseFrame*>(w->viz_window());
      pump(300);
      EXPECT_TRUE(pump_until([&] { return frame->layerslider()->GetValue() == n && program_layer(n) == layer; }))
          << frame->layerslider()->GetValue();
    }
    // the viewers are fed the program as it is now: the last layer starts where its lines now do
    const size_t last_layer = program_layer(last);
    ASSERT_TRUE(pump_until([&] {
      auto view = program->view()->slices();
      if (three_d) {
        auto model = dynamic_cast<gui::GcodeViewFrame*>(w->viz_window())->current_model();
        return model && model->fully_loaded() &&
               model->layers().back()->slice->first == layer_start(*program, last_layer);
      }
      return shown_layers() == size_t(count) && view[last_layer]->first == layer_start(*program, last_layer);
    })) << logtext();
    // an empty injection changes nothing and says so
    save(use_tool(count / 2, gui::TOOL_INJECT), "\n \n");
    EXPECT_TRUE(logged(fmt::format("Successfully injected 0 lines at beginning of layer {}", count / 2)));
    EXPECT_EQ(flat_lines(*program), want);

    const auto got = print_and_record();
    EXPECT_EQ(got, printed(want));
    for (const int n : {first, count / 2, last}) {
      auto it = std::find(got.begin(), got.end(), "M117 layer " + std::to_string(n));
      ASSERT_NE(it, got.end());
      EXPECT_EQ(*(it + 1), "G4 P0");
    }
    close();
  }
}

// The Edit tool on the first, a middle and the last layer: the dialog holds the layer's lines;
// saving replaces exactly those (blank lines dropped, the others trimmed), saving it unchanged
// keeps them, and a layer edited down to nothing is refused and stays editable.
TEST_F(InjectWindow, EditingALayerReplacesExactlyItsLines) {
  write_text(rc, "set rpc_server False\nset mainviz 2D\nset viz3d False\n");
  open();
  w->show_viz_window();
  auto program = load(kFixture);
  ASSERT_TRUE(program) << logtext();
  const int count = int(shown_layers());
  for (const int n : {0, count / 2, count - 1}) {
    SCOPED_TRACE(n);
    const size_t layer = program_layer(n);
    const auto before = flat_lines(*program);
    const size_t at = layer_start(*program, layer);
    const size_t size = program->all_layers[layer].size();
    std::vector<std::string> own(before.begin() + long(at), before.begin() + long(at + size));

    gui::MacroEditor* editor = use_tool(n, gui::TOOL_EDIT);
    ASSERT_NE(editor, nullptr) << logtext();
    EXPECT_EQ(text_of(editor->GetTitle()),
              fmt::format("Edit G-Code of layer {} (Z = {:.3f})", n, program->all_layers[layer].z.value_or(0)));
    std::string joined;
    for (size_t i = 0; i < own.size(); ++i) joined += (i ? "\n" : "") + own[i];
    EXPECT_EQ(text_of(editor->text_area()->GetValue()), joined);
    // unchanged: the same lines
    save(editor, text_of(editor->text_area()->GetValue()));
    EXPECT_TRUE(logged(fmt::format("Successfully edited layer {} (which now contains {} lines)", n,
                                                own.size())))
        << logtext();
    EXPECT_EQ(flat_lines(*program), before);

    // rewritten: exactly the layer's stretch changes
    save(use_tool(n, gui::TOOL_EDIT), "G1 Z9.9 F300\n\n   M400  \nG4 P1");
    EXPECT_TRUE(logged(fmt::format("Successfully edited layer {} (which now contains 3 lines)", n)));
    auto want = before;
    want.erase(want.begin() + long(at), want.begin() + long(at + size));
    want.insert(want.begin() + long(at), {"G1 Z9.9 F300", "M400", "G4 P1"});
    EXPECT_EQ(flat_lines(*program), want);
    EXPECT_EQ(gui::layer_lines(*program, layer), (std::vector<std::string>{"G1 Z9.9 F300", "M400", "G4 P1"}));

    // emptied: refused, the layer keeps its lines and can still be edited
    save(use_tool(n, gui::TOOL_EDIT), " \n\n");
    EXPECT_TRUE(logged(fmt::format("Layer {} was not edited: a layer must keep at least one line", n)));
    EXPECT_EQ(flat_lines(*program), want);
    // the layer is still in the viewer and takes injected lines
    ASSERT_TRUE(pump_until([&] { return shown_layers() == size_t(count); })) << shown_layers();
    save(use_tool(n, gui::TOOL_INJECT), "M117 again");
    want.insert(want.begin() + long(at), "M117 again");
    EXPECT_EQ(flat_lines(*program), want);
    close_editors();
  }
}

// Tools > Edit...: the editor holds the loaded program's lines (those injected too) under the
// file's name; saving writes the file and loads it again, and the viewers show the new program.
TEST_F(InjectWindow, EditSavesTheFileAndLoadsItAgain) {
  write_text(rc, "set rpc_server False\nset viz3d True\n");
  open();
  const fs::path file = home / "small.gcode";
  write_text(file, "G28\nG1 Z0.2 F600\nG1 X10 Y10 E1\nG1 Z0.4\nG1 X20 Y10 E2\nM84\n");
  auto program = load(file.string());
  ASSERT_TRUE(program) << logtext();
  save(use_tool(1, gui::TOOL_INJECT), "M117 hello");
  gui::MacroEditor* stale = use_tool(2, gui::TOOL_INJECT);  // open while the file is loaded again
  ASSERT_NE(stale, nullptr);

  gui::MacroEditor* editor = tools_edit();
  ASSERT_NE(editor, nullptr) << logtext();
  EXPECT_EQ(text_of(editor->GetTitle()), file.string());
  EXPECT_EQ(text_of(editor->text_area()->GetValue()),
            "M117 hello\nG28\nG1 Z0.2 F600\nG1 X10 Y10 E1\nG1 Z0.4\nG1 X20 Y10 E2\nM84");
  save(editor, "G28\nG1 Z0.2 F600\nG1 X10 Y10 E1\nG1 X10 Y30 E2\nG1 Z0.4\nG1 X20 Y10 E3\nG1 Z0.6\nG1 X5 Y5 E4\nM84");
  ASSERT_TRUE(pump_until([&] { return !w->loading_gcode && w->fgcode.get() != program; }, 10000)) << logtext();
  EXPECT_EQ(read_text(file), "G28\nG1 Z0.2 F600\nG1 X10 Y10 E1\nG1 X10 Y30 E2\nG1 Z0.4\nG1 X20 Y10 E3\nG1 Z0.6\n"
                             "G1 X5 Y5 E4\nM84");
  auto edited = w->fgcode.get();
  EXPECT_EQ(flat_lines(*edited).size(), 9u);
  // the dialog opened on the program before puts nothing into the new one
  save(stale, "M117 too late");
  EXPECT_TRUE(logged("The file was loaded again, or another one, while the dialog was open")) << logtext();
  EXPECT_EQ(flat_lines(*edited).size(), 9u);
  EXPECT_EQ(edited->layers_count(), 3u);
  // both viewers show the program loaded again
  auto* embedded = dynamic_cast<gui::GcodeViewMainWrapper*>(w->gviz);
  auto* separate = dynamic_cast<gui::GcodeViewFrame*>(w->viz_window());
  ASSERT_TRUE(embedded && separate);
  EXPECT_TRUE(pump_until([&] {
    auto a = embedded->current_model(), b = separate->current_model();
    return embedded->current_program() == edited && a && a->fully_loaded() && a->max_layers() == 3 && b &&
           b->max_layers() == 3;
  }, 10000)) << logtext();

  // nothing loaded: nothing to edit
  close();
  open();
  EXPECT_EQ(tools_edit(), nullptr);
  EXPECT_EQ(text_of(w->GetStatusBar()->GetStatusText()), "No file loaded. Please use load first.");
}

// While the program prints, and while its print is paused, the tools and Tools > Edit... are
// refused with a message and change nothing; a dialog opened before the print started gives its
// lines back in a new dialog when its Save is refused, and they go in once the print is stopped.
TEST_F(InjectWindow, RefusedWhileTheProgramPrintsOrIsPaused) {
  write_text(rc, "set rpc_server False\nset mainviz 2D\nset viz3d False\n");
  link_test::VirtualPrinter printer({"--heat-rate", "1000000", "--pace", "1"});
  open();
  w->show_viz_window();
  auto program = load(kFixture);
  ASSERT_TRUE(program) << logtext();
  ASSERT_TRUE(connect_to(printer.address, "250000"));
  gui::MacroEditor* early = use_tool(5, gui::TOOL_INJECT);
  ASSERT_NE(early, nullptr);
  const std::string refusal =
      "The file is being printed or its print is paused: its G-code cannot be changed until the print is stopped.";
  const auto lines = flat_lines(*program);

  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->p->printing.load(); })) << logtext();
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "printing");
    if (paused) {
      w->pause();
      ASSERT_TRUE(pump_until([&] { return w->p->paused.load() && w->pausebtn->GetLabel() == "Resume"; })) << logtext();
    }
    for (const int tool : {gui::TOOL_INJECT, gui::TOOL_EDIT}) {
      w->clear_log();
      EXPECT_EQ(use_tool(3, tool), nullptr);
      EXPECT_TRUE(logged(refusal)) << logtext();
    }
    w->clear_log();
    EXPECT_EQ(tools_edit(), nullptr);
    EXPECT_TRUE(logged(refusal)) << logtext();
    EXPECT_EQ(text_of(w->GetStatusBar()->GetStatusText()), refusal);
    EXPECT_EQ(flat_lines(*program), lines);
  }
  // the dialog opened before: refused, and open again with what was typed
  w->layer_editor = nullptr;
  const std::string title = text_of(early->GetTitle());
  save(early, "M117 typed before");
  EXPECT_EQ(flat_lines(*program), lines);
  auto* again = dynamic_cast<gui::MacroEditor*>(w->layer_editor.get());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(text_of(again->GetTitle()), title);
  EXPECT_EQ(text_of(again->text_area()->GetValue()), "M117 typed before");

  // stopped: the lines go in
  w->post_task([&] { w->stop_print_job(false, false); });
  ASSERT_TRUE(pump_until([&] { return !w->p->printing && !w->p->paused; }, 10000)) << logtext();
  save(again, text_of(again->text_area()->GetValue()));
  EXPECT_TRUE(logged("Successfully injected 1 lines at beginning of layer 5")) << logtext();
  EXPECT_EQ(flat_lines(*program).size(), lines.size() + 1);

  // a print of it cut off by a lost link, which Recover would resume at its line index
  TolvaneWindow::PredisconnectState cut;
  cut.predisconnect_mainqueue = program;
  cut.predisconnect_queueindex = 1000;
  w->predisconnect = cut;
  w->clear_log();
  EXPECT_EQ(use_tool(3, gui::TOOL_EDIT), nullptr);
  EXPECT_TRUE(logged("A print of this file was cut off and Recover can still resume it: its G-code cannot be changed "
                     "meanwhile."))
      << logtext();
  w->predisconnect = std::nullopt;
  EXPECT_NE(use_tool(3, gui::TOOL_EDIT), nullptr);
}

namespace {
using screen_test::child_screen;
using screen_test::ScreenSize;

// The whole screen as the X server shows it.
bool grab_screen(const fs::path& path) {
  pump(300);
  ChildProcess shot = spawn_words({"import", "-window", "root", path.string()}, Redirect::null, Redirect::null);
  return shot.wait() == 0 && fs::exists(path);
}


class InjectOnScreen : public InjectWindow, public testing::WithParamInterface<ScreenSize> {};

INSTANTIATE_TEST_SUITE_P(Screens, InjectOnScreen, testing::Values(ScreenSize{800, 500}, ScreenSize{1366, 768}),
                         [](const testing::TestParamInfo<ScreenSize>& info) {
                           return screen_test::screen_name(info.param);
                         });

}  // namespace

// The injection dialog, the layer edit dialog and Tools > Edit... on a small and a laptop
// screen with openbox: each whole on the screen, its buttons in view, pictured in /tmp/shots.
TEST_P(InjectOnScreen, TheDialogsFitTheScreen) {
  if (!child_screen()) {
    ASSERT_TRUE(screen_test::run_on_screen(GetParam(), true));
    return;
  }
  write_text(rc, "set rpc_server False\nset mainviz 2D\nset viz3d False\n");
  open();
  w->show_viz_window();
  auto program = load(kFixture);
  ASSERT_TRUE(program) << logtext();
  const std::string screen = screen_test::screen_name(GetParam());
  const fs::path shots = "/tmp/shots";
  fs::create_directories(shots);
  const int middle = int(shown_layers()) / 2;
  struct Shot {
    const char* name;
    std::function<gui::MacroEditor*()> open;
  };
  const Shot each[] = {
      {"injector", [&] { return use_tool(middle, gui::TOOL_INJECT); }},
      {"injector-edit", [&] { return use_tool(middle, gui::TOOL_EDIT); }},
      {"tools-edit", [&] { return tools_edit(); }},
  };
  for (const Shot& s : each) {
    SCOPED_TRACE(s.name);
    gui::MacroEditor* editor = s.open();
    ASSERT_NE(editor, nullptr) << logtext();
    if (std::string(s.name) == "injector") editor->text_area()->SetValue("M117 Layer change\nM106 S255\nG4 P500");
    settle(editor);
    const wxRect whole(wxPoint(0, 0), wxGetDisplaySize());
    const wxRect at = editor->GetScreenRect();
    EXPECT_TRUE(whole.Contains(at)) << at.x << "," << at.y << " " << at.width << "x" << at.height;
    for (const int id : {wxID_SAVE, wxID_CANCEL}) {
      wxWindow* button = editor->FindWindow(id);
      ASSERT_NE(button, nullptr);
      const wxRect client(editor->ClientToScreen(wxPoint(0, 0)), editor->GetClientSize());
      EXPECT_TRUE(client.Contains(button->GetScreenRect()));
    }
    EXPECT_TRUE(grab_screen(shots / fmt::format("{}-{}.png", s.name, screen)));
    editor->Destroy();
    pump(200);
  }
}
