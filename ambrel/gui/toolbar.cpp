#include "ambrel/gui/toolbar.hpp"

#include <string>
#include <vector>

#include "ambrel/gui/mainwindow.hpp"
#include "ambrel/console/settings.hpp"
#include "ambrel/base/utils.hpp"

namespace ambrel::gui {

namespace {

// Baud rates offered in the baud box (any other rate may be typed in).
const char* const kBaudRates[] = {"2400", "9600", "19200", "38400", "57600", "115200", "250000", "500000", "1000000"};
constexpr int kBaudBoxWidth = 110;

// One of the buttons that live as long as the window: made and bound on the first build, moved
// into `parent` (out of the sizer it was left in, if any) on later ones.
wxButton* stateful_button(MainWindow* root, wxButton*& slot, wxWindow* parent, const wxString& label,
                          const wxString& tooltip, std::function<void()> action) {
  if (slot) {
    if (wxSizer* old = slot->GetContainingSizer()) old->Detach(slot);
    if (slot->GetParent() != parent) slot->Reparent(parent);
    return slot;
  }
  slot = make_autosize_button(parent, label, std::move(action), tooltip);
  root->statefulControls.push_back(slot);
  return slot;
}

}  // namespace

wxSizer* MainToolbar(MainWindow* root, wxWindow* parentpanel, bool use_wrapsizer) {
  Settings& settings = root->window_settings();
  wxWindow* parent = parentpanel;
  wxBoxSizer* outer = nullptr;
  if (settings.has("lockbox") && settings.get_bool("lockbox")) {
    root->locker = new wxCheckBox(parentpanel, wxID_ANY, to_wx(TR("Lock")) + "  ");
    root->locker->SetToolTip(to_wx(TR("Lock graphical interface")));
    root->locker->Bind(wxEVT_CHECKBOX, [root](wxCommandEvent& event) {
      bool locked = event.IsChecked();
      run_handler([root, locked] { root->lock(locked); });
    });
    parent = root->newPanel(parentpanel);
    outer = new wxBoxSizer(wxHORIZONTAL);
    // On a notebook page the buttons wrap inside a panel of their own beside the check box:
    //  - a passing size narrower than the widest button and the box together (GTK maps a page
    //    at a token size first) is not laid out, as it would squeeze the box below its own size;
    //  - how tall the toolbar must be is known only once the buttons have their width, so when
    //    that differs from its height, the page lays the toolbar out again (otherwise the height
    //    of a passing narrow layout stays).
    if (use_wrapsizer)
      parentpanel->Bind(wxEVT_SIZE, [parentpanel, buttons = parent, locker = root->locker](wxSizeEvent& event) {
        wxSizer* row = parentpanel->GetSizer();
        if (row && event.GetSize().x < row->GetMinSize().x) return;
        event.Skip();
        parentpanel->CallAfter([parentpanel, buttons, locker] {
          const int need = std::max(buttons->GetSizer()->GetMinSize().y, locker->GetBestSize().y);
          if (need == parentpanel->GetSize().y) return;
          parentpanel->SetMinSize(wxSize(-1, need));
          parentpanel->GetParent()->Layout();
        });
      });
  }

  wxSizer* sizer = use_wrapsizer ? static_cast<wxSizer*>(new wxWrapSizer(wxHORIZONTAL))
                                 : static_cast<wxSizer*>(new wxBoxSizer(wxHORIZONTAL));
  const int item = wxALIGN_CENTER_VERTICAL | wxALL;
  const int gap = 2;

  root->rescanbtn = make_autosize_button(
      parent, to_wx(TR("Port")), [root] { root->rescanports(); },
      to_wx(TR("Communication Settings\nClick to rescan ports")));
  sizer->Add(root->rescanbtn, 0, item, gap);

  wxArrayString ports;
  for (const std::string& port : root->scan_ports()) ports.Add(wxString::FromUTF8(port));
  root->serialport =
      new wxComboBox(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, ports, wxCB_DROPDOWN);
  root->serialport->SetToolTip(to_wx(TR("Select Port Printer is connected to")));
  sizer->Add(root->serialport, 0, item, gap);
  // the window's rescan selects the port in use (or the likeliest one) in the box just made
  run_handler([root] { root->rescanports(); });

  sizer->Add(new wxStaticText(parent, wxID_ANY, "@"), 0, item, gap);

  wxArrayString rates;
  for (const char* rate : kBaudRates) rates.Add(rate);
  root->baud = new wxComboBox(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kBaudBoxWidth, -1), rates,
                              wxCB_DROPDOWN);
  root->baud->SetToolTip(to_wx(TR("Select Baud rate for printer communication")));
  root->baud->SetValue("115200");
  if (settings.has("baudrate")) root->baud->SetValue(wxString::FromUTF8(settings.get_string("baudrate")));
  sizer->Add(root->baud, 0, item, gap);

  sizer->Add(stateful_button(root, root->connectbtn, parent, to_wx(TR("&Connect")), to_wx(TR("Connect to the printer")),
                             [root] { root->connectbtn_cb(); }),
             0, item, gap);
  sizer->Add(stateful_button(root, root->resetbtn, parent, to_wx(TR("Reset")), to_wx(TR("Reset the printer")),
                             [root] { root->reset(); }),
             0, item, gap);
  sizer->AddStretchSpacer(1);

  root->loadbtn = make_autosize_button(
      parent, to_wx(TR("Load file")), [root] { root->loadfile(); }, to_wx(TR("Load a 3D model file")));
  sizer->Add(root->loadbtn, 0, item, gap);

  root->sdbtn = make_autosize_button(
      parent, to_wx(TR("SD")), [root] { root->sdmenu(); }, to_wx(TR("SD Card Printing")));
  root->printerControls.push_back(root->sdbtn);
  sizer->Add(root->sdbtn, 0, item, gap);

  sizer->Add(stateful_button(root, root->printbtn, parent, to_wx(TR("Print")), to_wx(TR("Start Printing Loaded File")),
                             [root] { root->printfile(); }),
             0, item, gap);
  sizer->Add(stateful_button(root, root->pausebtn, parent, to_wx(TR("Pause")), to_wx(TR("Pause Current Print")),
                             [root] { root->pause(); }),
             0, item, gap);
  if (auto* stopper = dynamic_cast<PrintStopHost*>(root)) {
    // made anew with each layout: the window sets whether it can be pressed
    stopper->stopbtn = make_autosize_button(
        parent, to_wx(TR("Stop")), [stopper] { stopper->stopprint(); }, to_wx(TR("Stop the print (asks first)")));
    sizer->Add(stopper->stopbtn, 0, item, gap);
  }

  root->offbtn = make_autosize_button(
      parent, to_wx(TR("Off")), [root] { root->off(); }, to_wx(TR("Turn printer off")));
  root->printerControls.push_back(root->offbtn);
  sizer->Add(root->offbtn, 0, item, gap);
  sizer->AddStretchSpacer(4);

  if (!outer) return sizer;
  parent->SetSizer(sizer);
  outer->Add(parent, 1, wxEXPAND);
  outer->Add(root->locker, 0, wxALIGN_CENTER);
  return outer;
}

}  // namespace ambrel::gui
