// The temperature graph of the manual controls and its separate, larger window.
//
// Threads: every member of Graph and GraphWindow must be called on the GUI thread, the setters
// included. Other threads (the reader of printer replies, the command thread) post their
// readings to the GUI thread (CallAfter) and return; a setter called from another thread is
// refused and logged.
#pragma once

#include <memory>
#include <vector>

#include <wx/frame.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "ambrel/gui/controls/graphmodel.hpp"
#include "ambrel/gui/viz/bufferedcanvas.hpp"

namespace ambrel {
class Settings;
}  // namespace ambrel

namespace ambrel::gui {

class GraphWindow;

// The graph's colours: the defaults, or the graph_color_* settings of the main window.
struct GraphColours {
  wxColour background{0xFA, 0xFA, 0xC7};
  wxColour text{0x17, 0x2C, 0x2C};
  wxColour grid{0x5A, 0x5A, 0x5A};
  wxColour bedtarget{0xFF, 0x78, 0x00, 0x80};
  wxColour bedtemp{0xFF, 0x00, 0x00, 0x80};
  wxColour fan{0x00, 0x00, 0x00, 0x80};
  wxColour ex0target{0x00, 0x05, 0xFF, 0x80};
  wxColour ex0temp{0x00, 0x9B, 0xFF, 0x80};
  wxColour ex1target{0x37, 0x37, 0x00, 0x80};
  wxColour ex1temp{0x37, 0x37, 0x00, 0x80};

  // The settings' colours; a setting that is missing or does not read as a colour keeps its
  // default.
  static GraphColours from(const Settings& settings);
};

// Geometry and fonts of the painting.
inline constexpr int kGraphGridLabelPoints = 10;  // grid labels, bold
inline constexpr int kGraphCurveLabelPoints = 8;  // curve labels, bold
inline constexpr int kGraphOfflinePoints = 14;    // "Graph offline", bold
inline constexpr int kGraphCurvePenWidth = 2;     // readings (and the fan)
inline constexpr int kGraphTargetPenWidth = 1;    // targets, dashed
inline constexpr int kGraphLabelGap = 4;          // free pixels right of every label
inline constexpr int kGraphGridLabelX = 3;        // grid labels keep clear of the left edge
// The grid is drawn at most this opaque, so it stays behind the curves.
inline constexpr unsigned char kGraphGridMaxAlpha = 0x60;
inline const wxColour kGraphOfflineText{3, 4, 4};
inline const wxColour kGraphOfflineCurve{0x80, 0x80, 0x80, 0x80};

// A time-lapse chart of the last kGraphXSteps samples of extruder 0, extruder 1 and bed
// temperatures with their targets and the fan power, over a grid with temperature labels. The
// setters replace the newest value of a series; a timer turns the newest values into a sample
// every interval while plotting. A left click opens the GraphWindow showing the same series.
class Graph : public BufferedCanvas {
 public:
  // `colours` are the ones it draws with (the window reads them from its settings). With
  // `parent_graph` the graph shows that graph's series instead of owning its own (the separate
  // window's graph).
  Graph(wxWindow* parent, wxWindowID id, GraphColours colours = {}, const wxPoint& pos = wxDefaultPosition,
        const wxSize& size = wxSize(150, 80), long style = 0, Graph* parent_graph = nullptr);
  ~Graph() override;

  // The newest value of a series. Values that are not finite (or absurd) are ignored.
  void SetExtruder0Temperature(double value);
  void SetExtruder0TargetTemperature(double value);
  void SetExtruder1Temperature(double value);
  void SetExtruder1TargetTemperature(double value);
  void SetBedTemperature(double value);
  void SetBedTargetTemperature(double value);
  void SetFanPower(double value);  // the M106 S value, 0 to 255

  // Append a value (the oldest is dropped beyond kGraphSamples values).
  void AddExtruder0Temperature(double value);
  void AddExtruder0TargetTemperature(double value);
  void AddExtruder1Temperature(double value);
  void AddExtruder1TargetTemperature(double value);
  void AddBedTemperature(double value);
  void AddBedTargetTemperature(double value);
  void AddFanPower(double value);

  // Repaints and samples every interval_ms (at least 1); the open window's graph plots along.
  void StartPlotting(int interval_ms);
  // Stops sampling, here and in the open window.
  void StopPlotting();
  bool plotting() const { return timer.IsRunning(); }
  // One timer tick: samples (when this graph owns the series), updates the range, repaints.
  void updateTemperatures();
  // Opens the separate window (or raises it when open); bound to a left click.
  void show_graph_window();
  // Stops plotting, then destroys the panel.
  bool Destroy() override;

  void draw(wxDC& dc, int w, int h) override;

  // For the window and for inspection.
  const GraphSeries& series() const { return *series_; }
  const std::shared_ptr<GraphSeries>& shared_series() const { return series_; }
  double minyvalue() const { return range_.low; }
  double maxyvalue() const { return range_.high; }
  GraphWindow* window() const { return window_.get(); }
  const GraphColours& colours() const { return colours_; }
  // The text rectangles of the last paint (grid labels first, then the curve labels).
  const std::vector<wxRect>& reserved() const { return layout_.reserved(); }
  // The curve labels of the last paint with their places.
  const std::vector<std::pair<wxString, wxRect>>& curve_labels() const { return curve_labels_; }

 private:
  friend class GraphWindow;
  void set_newest(SampleRing& ring, double value);
  void add(SampleRing& ring, double value);
  bool data_call_allowed() const;
  void update_range();
  void on_destroy(wxWindowDestroyEvent& event);
  void drawgrid(wxDC& dc);
  void drawtemperature(wxDC& dc, const SampleRing& ring, const wxString& name, const wxColour& colour,
                       bool target = false);

  wxTimer timer;
  std::shared_ptr<GraphSeries> series_;
  bool owns_series_;
  GraphColours colours_;
  YRange range_;
  YBounds _ybounds;
  LabelLayout layout_;
  int width = 1;
  int height = 1;
  std::vector<std::pair<wxString, wxRect>> curve_labels_;
  wxWeakRef<GraphWindow> window_;
  wxWeakRef<Graph> parent_graph_;
};

// A resizable frame titled "Temperature graph" holding one Graph that fills it and shows the
// series of `parent_graph` (its own when none).
class GraphWindow : public wxFrame {
 public:
  explicit GraphWindow(GraphColours colours = {}, Graph* parent_graph = nullptr, const wxSize& size = wxSize(600, 600));
  ~GraphWindow() override;
  Graph* graph() const { return graph_; }

 private:
  friend class Graph;
  Graph* graph_ = nullptr;
  wxWeakRef<Graph> parent_graph_;
};

}  // namespace ambrel::gui
