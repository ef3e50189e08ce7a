/*
 * Shows the spool store in a window: a list of spools, a group per extruder with its loaded spool,
 * and a status line. Handlers for a spool read the selected row, act on the store by name, then
 * call refill_list or refresh_panel and report through set_status. Both refresh calls record the
 * store's text in shown_, and a timer compares the store with it to pick up changes made
 * elsewhere. A handler that changes the store therefore has to refresh what shows it. The
 * selection drives the Edit and Delete buttons and is lost when the list is refilled.
 */
#include "ambrel/gui/tools/spool_manager.hpp"

#include <wx/button.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/tools/spool_dialogs.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

namespace {

// How often the window looks for changes made outside it (a print booked on a spool).
constexpr int kFollowIntervalMs = 500;

template <class... A>
std::string say(const char* message, const A&... args) {
  return fmt::format(fmt::runtime(TR(message)), args...);
}

// Width of a text in a window's font.
int text_width(wxWindow* window, const wxString& text) { return window->GetTextExtent(text).GetWidth(); }

}  // namespace

// The number stands without its unit; refill adds " mm" and length_text_at takes it off again for
// the edit dialog.
std::string spool_length_text(double length) { return format_number(length); }

// ---------------------------------------------------------------------------------------------
// The list

SpoolListView::SpoolListView(wxWindow* parent)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL) {
  AppendColumn(TR("Spool"));
  AppendColumn(TR("Filament"));
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    fit_columns();
  });
}

// Emptying the list drops the selection, so a caller that wants it kept has to call select_name
// afterwards.
void SpoolListView::refill(const std::vector<std::pair<std::string, double>>& spools) {
  DeleteAllItems();
  for (const auto& [name, length] : spools) {
    long row = InsertItem(GetItemCount(), to_wx(name));
    SetItem(row, 1, to_wx(spool_length_text(length) + " mm"));
  }
  fit_columns();
}

long SpoolListView::selected_row() const { return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }

std::string SpoolListView::name_at(long row) const { return from_wx(GetItemText(row, 0)); }

// "1234.5 mm" gives "1234.5". The text has to parse as a number, because it becomes the start
// value of the edit dialog's length field.
std::string SpoolListView::length_text_at(long row) const {
  std::string text = from_wx(GetItemText(row, 1));
  const std::string unit = " mm";
  if (text.size() >= unit.size() && text.compare(text.size() - unit.size(), unit.size(), unit) == 0)
    text.erase(text.size() - unit.size());
  return text;
}

bool SpoolListView::select_name(const std::string& name) {
  for (long row = 0; row < GetItemCount(); ++row)
    if (name_at(row) == name) {
      // Selecting the row raises the event that turns the Edit and Delete buttons on again.
      SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
      EnsureVisible(row);
      return true;
    }
  return false;
}

// The Filament column as wide as its widest text (or its title), the Spool column the rest.
void SpoolListView::fit_columns() {
  if (GetColumnCount() < 2) return;
  // Each automatic mode is applied and its width read back. Contents of 90 and a title of 70 give
  // 90, and a client width of 300 then leaves 210 for the names. The lower bound keeps room for
  // the first column's title in a narrow window.
  SetColumnWidth(1, wxLIST_AUTOSIZE);
  int contents = GetColumnWidth(1);
  SetColumnWidth(1, wxLIST_AUTOSIZE_USEHEADER);
  int filament = std::max(contents, GetColumnWidth(1));
  SetColumnWidth(1, filament);
  SetColumnWidth(0, std::max(GetClientSize().GetWidth() - filament, text_width(this, "Spool") + 16));
}

// ---------------------------------------------------------------------------------------------
// The current spools

CurrentSpoolDialog::CurrentSpoolDialog(wxWindow* parent, int groups, std::function<void(int)> on_load,
                                       std::function<void(int)> on_unload)
    : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  const int value_width = text_width(this, TR("Default Very Long Spool Name"));
  for (int i = 0; i < groups; ++i) {
    auto* box = new wxStaticBoxSizer(wxHORIZONTAL, this, to_wx(say("Spool for Extruder {}:", i)));
    wxWindow* frame = box->GetStaticBox();
    auto* labels = new wxStaticText(frame, wxID_ANY, TR("Name:\nRemaining filament:"), wxDefaultPosition,
                                    wxDefaultSize, wxALIGN_RIGHT);
    Group g;
    // The text has two lines to match the two labels beside it. It does not resize with its
    // contents, and a long name is cut with an ellipsis, so a refresh does not shift the buttons.
    g.spool = new wxStaticText(frame, wxID_ANY, "\n", wxDefaultPosition, wxDefaultSize,
                               wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    g.spool->SetMinSize(wxSize(value_width, labels->GetBestSize().GetHeight()));
    g.load = new wxButton(frame, wxID_ANY, TR("Load"));
    g.load->SetToolTip(to_wx(say("Load selected spool for Extruder {}", i)));
    g.unload = new wxButton(frame, wxID_ANY, TR("Unload"));
    g.unload->SetToolTip(to_wx(say("Unload the spool for Extruder {}", i)));
    g.load->Bind(wxEVT_BUTTON, [on_load, i](wxCommandEvent&) { run_handler([&] { on_load(i); }); });
    g.unload->Bind(wxEVT_BUTTON, [on_unload, i](wxCommandEvent&) { run_handler([&] { on_unload(i); }); });
    auto* buttons = new wxBoxSizer(wxVERTICAL);
    buttons->Add(g.load, 0, wxEXPAND | wxBOTTOM, 4);
    buttons->Add(g.unload, 0, wxEXPAND);
    box->Add(labels, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
    box->Add(g.spool, 1, wxALIGN_CENTER_VERTICAL | wxALL, 4);
    box->Add(buttons, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
    column->Add(box, 0, wxEXPAND | wxBOTTOM, 4);
    groups_.push_back(g);
    boxes_.push_back(box);
  }
  SetSizer(column);
  SetScrollRate(0, 10);
  FitInside();
}

int CurrentSpoolDialog::group_width() const {
  int width = 0;
  for (wxSizer* box : boxes_) width = std::max(width, box->GetMinSize().GetWidth());
  return width;
}

// Detach takes the boxes out without destroying them. It has to come before SetSizer, which
// deletes the old sizer and would delete any box still in it.
void CurrentSpoolDialog::arrange(int columns) {
  wxSizer* old = GetSizer();
  for (wxSizer* box : boxes_) old->Detach(box);
  auto* grid = new wxFlexGridSizer(std::max(columns, 1), 4, 6);
  for (int c = 0; c < std::max(columns, 1); ++c) grid->AddGrowableCol(c, 1);
  for (wxSizer* box : boxes_) grid->Add(box, 1, wxEXPAND);
  SetSizer(grid, true);  // the old sizer goes, empty
  FitInside();
}

// The lock is held over the whole loop, so a name and its remaining length come from one state of
// the store.
void CurrentSpoolDialog::refresh(const SpoolManager& store) {
  auto lock = store.hold();
  for (int i = 0; i < groups(); ++i) {
    const Group& g = groups_[size_t(i)];
    std::optional<std::string> name = store.getSpoolName(i);
    g.unload->Enable(name.has_value());
    // an extruder without a spool shows that, and no length
    std::string text = name ? *name + "\n" + fmt::format("{:.2f} mm", store.getRemainingFilament(i))
                            : std::string(TR("No spool loaded")) + "\n---";
    // the label's own markup characters are shown as typed
    wxString label = to_wx(text);
    label.Replace("&", "&&");
    // GetLabel gives back the text with its doubled ampersands, so the comparison is made after
    // the doubling. An unchanged label is not set again, which spares a redraw.
    if (g.spool->GetLabel() != label) g.spool->SetLabel(label);
    g.spool->SetToolTip(name ? to_wx(*name) : wxString());
  }
}

// ---------------------------------------------------------------------------------------------
// The main window

SpoolManagerMainWindow::SpoolManagerMainWindow(wxWindow* parent, SpoolManager& store)
    : wxFrame(parent, wxID_ANY, TR("Spool Manager"), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE, kName),
      store_(store),
      follow_timer_(this) {
  if (auto* top = dynamic_cast<wxTopLevelWindow*>(parent)) SetIcons(top->GetIcons());
  auto* panel = new wxPanel(this);

  // the saved state, then the groups of the extruders the host has (one at least)
  store_.refresh();
  // The minimum of one also keeps the upper bound of the column clamp further down from falling
  // below its lower bound.
  const int groups = std::max(store_.getExtruderCount(), 1);
  current = new CurrentSpoolDialog(
      panel, groups, [this](int i) { load_spool(i); }, [this](int i) { unload_spool(i); });
  refresh_panel();
  {
    // spools loaded on extruders the printer does not have are taken off
    auto lock = store_.hold();
    // The numbers are collected first so that unload does not run while the spools are being
    // walked. With two groups, extruders 0 and 1 stay and a spool on 2 is taken off.
    std::vector<int> beyond;
    for (const auto& s : store_.spools())
      if (s.extruder >= groups) beyond.push_back(s.extruder);
    for (int extruder : beyond) store_.unload(extruder);
  }

  list = new SpoolListView(panel);
  list->SetMinSize(wxSize(text_width(list, "Default Very Long Spool Name") + text_width(list, "0000000.00 mm") + 40,
                          FromDIP(140)));
  add_button = new wxButton(panel, wxID_ADD);
  add_button->SetToolTip(TR("Add a new spool"));
  edit_button = new wxButton(panel, wxID_EDIT);
  edit_button->SetToolTip(TR("Edit the selected spool"));
  delete_button = new wxButton(panel, wxID_DELETE);
  delete_button->SetToolTip(TR("Delete the selected spool"));
  close_button = new wxButton(panel, wxID_CLOSE);
  status_line = new wxStaticText(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                 wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
  status_line->SetFont(status_line->GetFont().Smaller());
  status_line->SetMinSize(wxSize(FromDIP(100), status_line->GetCharHeight() + 2));

  auto* row_buttons = new wxBoxSizer(wxVERTICAL);
  for (wxButton* b : {add_button, edit_button, delete_button}) row_buttons->Add(b, 0, wxEXPAND | wxBOTTOM, 4);
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  top->Add(list, 1, wxEXPAND | wxRIGHT, 6);
  top->Add(row_buttons, 0);
  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  bottom->Add(status_line, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  bottom->Add(close_button, 0);
  auto* all = new wxBoxSizer(wxVERTICAL);
  all->Add(top, 1, wxEXPAND | wxALL, 8);
  all->Add(current, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
  all->Add(bottom, 0, wxEXPAND | wxALL, 8);
  panel->SetSizer(all);

  // The groups stand side by side as far as the screen is wide, and scroll when it has no
  // room for all of them.
  const wxRect area = wxDisplay(parent ? parent : this).GetClientArea();
  const wxSize decorations(FromDIP(16), FromDIP(48));
  // At plain scale a screen 1920 wide leaves 1920 - 16 - 32 = 1872; groups of 600 + 6 fit three
  // times, and the clamp brings that to 2, or to 1 with a single extruder.
  const int columns = std::clamp((area.GetWidth() - decorations.GetWidth() - FromDIP(32)) /
                                     std::max(current->group_width() + 6, 1),
                                 1, std::min(groups, 2));
  current->arrange(columns);
  wxSize groups_size = current->GetSizer()->GetMinSize();
  // This is the height of all but the groups. With 1080 for the screen, 48 for decorations and 250
  // for the rest, 782 remain: groups needing 400 get 400, groups needing 900 get 782 and scroll.
  // The 90 is a floor for very low screens.
  const int others = all->GetMinSize().GetHeight() - current->GetMinSize().GetHeight();
  int room = area.GetHeight() - decorations.GetHeight() - others;
  current->SetMinSize(wxSize(groups_size.GetWidth(), std::max(std::min(groups_size.GetHeight(), room), FromDIP(90))));

  auto* frame_sizer = new wxBoxSizer(wxVERTICAL);
  frame_sizer->Add(panel, 1, wxEXPAND);
  SetSizerAndFit(frame_sizer);
  SetMinSize(GetSize());
  CentreOnParent();

  list->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) {
    e.Skip();
    enable_row_buttons(true);
  });
  // Filling the list raises some of these too, so after a refill the buttons stay off until a row
  // is selected.
  for (auto type : {wxEVT_LIST_ITEM_DESELECTED, wxEVT_LIST_DELETE_ALL_ITEMS, wxEVT_LIST_DELETE_ITEM,
                    wxEVT_LIST_INSERT_ITEM})
    list->Bind(type, [this](wxListEvent& e) {
      e.Skip();
      enable_row_buttons(false);
    });
  list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent&) { run_handler([this] { edit_spool(); }); });
  add_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_handler([this] { add_spool(); }); });
  edit_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_handler([this] { edit_spool(); }); });
  delete_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_handler([this] { delete_spool(); }); });
  close_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(); });
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { run_handler([this] { follow_store(); }); });

  // The list is filled before the timer starts, so the first tick compares against a recorded
  // state.
  refill_list();
  follow_timer_.Start(kFollowIntervalMs);
}

SpoolManagerMainWindow::~SpoolManagerMainWindow() { follow_timer_.Stop(); }

void SpoolManagerMainWindow::enable_row_buttons(bool enable) {
  edit_button->Enable(enable);
  delete_button->Enable(enable);
}

// A static text takes a single & as a shortcut mark, so A&B is set as A&&B and status_text folds
// it back. The tooltip gets the text unchanged.
void SpoolManagerMainWindow::set_status(const std::string& text) {
  wxString label = to_wx(text);
  label.Replace("&", "&&");
  status_line->SetLabel(label);
  status_line->SetToolTip(text.empty() ? wxString() : to_wx(text));
}

std::string SpoolManagerMainWindow::status_text() const {
  wxString label = status_line->GetLabel();
  label.Replace("&&", "&");
  return from_wx(label);
}

void SpoolManagerMainWindow::refill_list() {
  list->refill(store_.getSpoolList());
  enable_row_buttons(false);
  remember_store();
}

void SpoolManagerMainWindow::refresh_panel() {
  current->refresh(store_);
  remember_store();
}

// The text form of all spools serves as the fingerprint of what is on screen. If it were not taken
// after the window's own changes, the next tick would refill the list and redraw for nothing.
void SpoolManagerMainWindow::remember_store() {
  auto lock = store_.hold();
  shown_ = SpoolManager::to_text(store_.spools());
}

// Runs on each timer tick, also while a modal dialog is open. The early return keeps the selection
// and scroll position when nothing changed.
void SpoolManagerMainWindow::follow_store() {
  std::string now;
  {
    auto lock = store_.hold();
    now = SpoolManager::to_text(store_.spools());
  }
  if (now == shown_) return;
  long row = list->selected_row();
  // Remembered by name, because a change may have moved the rows; a spool that has gone leaves
  // nothing selected.
  std::string selected = row >= 0 ? list->name_at(row) : std::string();
  refill_list();
  refresh_panel();
  if (row >= 0) list->select_name(selected);
}

bool SpoolManagerMainWindow::ask_overwrite(wxWindow* parent, const std::string& name) {
  wxGenericMessageDialog question(parent,
                                  to_wx(say("A spool with the name '{}'' already exists.", name) +
                                        TR("Do you wish to overwrite it?")),
                                  TR("Overwrite"), wxYES_NO | wxICON_WARNING);
  return question.ShowModal() == wxID_YES;
}

bool SpoolManagerMainWindow::check_name(const std::string& name) {
  // the stored list separates its fields with ", " and has no escaping, and the rc file holds
  // it on one line, whose leading blanks are not kept
  if (!SpoolManager::valid_name(name)) {
    set_status(TR("A spool name cannot hold a comma followed by a blank, or a line break."));
    return false;
  }
  // The test for an empty name guards front() and back(). The casts matter because isspace is
  // undefined for negative values, which the bytes of a UTF-8 name can have as plain char.
  if (!name.empty() && (std::isspace((unsigned char)name.front()) || std::isspace((unsigned char)name.back()))) {
    set_status(TR("A spool name cannot begin or end with a blank."));
    return false;
  }
  return true;
}

void SpoolManagerMainWindow::add_spool() {
  // The dialog stores the spool and refreshes this window itself, so its result is not needed
  // here.
  SpoolManagerAddWindow dialog(*this);
  dialog.ShowModal();
}

void SpoolManagerMainWindow::edit_spool() {
  long row = list->selected_row();
  if (row < 0) {
    set_status(TR("Could not edit the spool. No spool selected."));
    return;
  }
  set_status("");
  SpoolManagerEditWindow dialog(*this, list->name_at(row), list->length_text_at(row));
  dialog.ShowModal();
}

void SpoolManagerMainWindow::delete_spool() {
  long row = list->selected_row();
  if (row < 0) {
    set_status(TR("Could not delete the spool. No spool selected."));
    return;
  }
  set_status("");
  // The name is copied before the question, because the timer can refill the list while it is open
  // and the row may then hold another spool.
  const std::string name = list->name_at(row);
  wxGenericMessageDialog question(this, to_wx(say("Are you sure you want to delete the '{}' spool?", name)),
                                  TR("Delete Spool"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
  if (question.ShowModal() != wxID_YES) return;
  store_.remove(name);
  refill_list();
  refresh_panel();
  set_status(say("Deleted spool '{}'.", name));
}

void SpoolManagerMainWindow::load_spool(int extruder) {
  long row = list->selected_row();
  if (row < 0) {
    set_status(TR("Could not load the spool. No spool selected."));
    return;
  }
  set_status("");
  const std::string name = list->name_at(row);
  // Held from the check to the load, so that the answer of isLoaded still stands when load runs.
  auto lock = store_.hold();
  // No value means an unknown spool, a negative number one that is on no extruder, and zero or
  // more the extruder it is on. A spool already loaded has to be unloaded before it goes to
  // another extruder.
  std::optional<int> loaded = store_.isLoaded(name);
  if (!loaded) {
    // deleted from outside since the list was filled
    refill_list();
    set_status(say("There is no spool named '{}'.", name));
    return;
  }
  if (*loaded >= 0) {
    set_status(say("Spool '{}' is already loaded for Extruder {}.", name, *loaded));
    return;
  }
  store_.load(name, extruder);
  refresh_panel();
  set_status(say("Loaded spool '{}' for Extruder {}.", name, extruder));
}

void SpoolManagerMainWindow::unload_spool(int extruder) {
  auto lock = store_.hold();
  // Asked again although the button is greyed without a spool, because the panel can lag behind
  // the store until the next timer tick.
  if (!store_.getSpoolName(extruder)) {
    set_status(say("There is no spool loaded for Extruder {}.", extruder));
    return;
  }
  store_.unload(extruder);
  refresh_panel();
  set_status(say("Unloaded spool from Extruder {}.", extruder));
}

}  // namespace ambrel::gui
