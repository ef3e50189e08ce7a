#include "ambrel/gui/log.hpp"

#include <glib.h>

#include <algorithm>
#include <mutex>

#include "ambrel/gui/mainwindow.hpp"
#include "ambrel/base/utils.hpp"

namespace ambrel::gui {

namespace {

constexpr int kLogMinWidth = 100;
constexpr int kCommandMinWidth = 60;
constexpr int kEdgeMargin = 2;
// What a text entry and an exact-fit button take around their text.
constexpr int kEntryPadding = 30;
constexpr int kButtonPadding = 24;

// The command entry's width with its whole hint in view.
int entry_width(wxWindow* window) { return window->GetTextExtent(to_wx(TR("Command to send"))).x + kEntryPadding; }
int send_width(wxWindow* window) { return window->GetTextExtent(to_wx(TR("Send"))).x + kButtonPadding; }

std::mutex& toolkit_target_mutex() {
  static std::mutex mutex;
  return mutex;
}

ToolkitMessageTarget& toolkit_target() {
  static ToolkitMessageTarget target;
  return target;
}

const char* glib_level_name(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
  if (level & G_LOG_LEVEL_WARNING) return "WARNING";
  if (level & G_LOG_LEVEL_MESSAGE) return "Message";
  if (level & G_LOG_LEVEL_INFO) return "INFO";
  return "DEBUG";
}

// GLib's structured writer: every message of the process's GLib log passes here.
GLogWriterOutput toolkit_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  // debug and information keep GLib's own filter and output; a fatal error its abort
  if (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO | G_LOG_LEVEL_ERROR))
    return g_log_writer_default(level, fields, n_fields, nullptr);
  std::string_view domain, message;
  for (gsize i = 0; i < n_fields; ++i) {
    const GLogField& field = fields[i];
    if (!field.value) continue;
    std::string_view text = field.length < 0 ? std::string_view(static_cast<const char*>(field.value))
                                             : std::string_view(static_cast<const char*>(field.value), field.length);
    if (std::string_view(field.key) == "GLIB_DOMAIN")
      domain = text;
    else if (std::string_view(field.key) == "MESSAGE")
      message = text;
  }
  try {
    std::lock_guard lock(toolkit_target_mutex());
    if (toolkit_target()) {
      toolkit_target()(toolkit_message_line(domain, glib_level_name(level), message));
      return G_LOG_WRITER_HANDLED;
    }
  } catch (...) {
    return G_LOG_WRITER_HANDLED;  // a failing target loses the message, never the program
  }
  return g_log_writer_default(level, fields, n_fields, nullptr);
}

}  // namespace

std::string toolkit_message_line(std::string_view domain, std::string_view level, std::string_view message) {
  std::string line;
  if (!domain.empty()) {
    line += domain;
    line += '-';
  }
  line += level;
  line += " **: ";
  line += message;
  return line;
}

void route_toolkit_messages(ToolkitMessageTarget target) {
  // GLib takes one writer per process, for the whole life of the process
  static std::once_flag installed;
  std::call_once(installed, [] { g_log_set_writer_func(toolkit_writer, nullptr, nullptr); });
  std::lock_guard lock(toolkit_target_mutex());
  toolkit_target() = std::move(target);
}

wxSizer* LogPane(MainWindow* root, wxWindow* parent) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  root->logbox = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kLogInitialWidth, -1),
                                wxTE_MULTILINE | wxTE_READONLY);
  root->logbox->SetMinSize(wxSize(kLogMinWidth, -1));
  sizer->Add(root->logbox, 1, wxEXPAND);

  wxPanel* entry_panel = root->newPanel(parent);
  auto* entry_sizer = new wxBoxSizer(wxHORIZONTAL);
  wxTextCtrl* box = root->commandbox =
      new wxTextCtrl(entry_panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  box->SetToolTip(to_wx(TR("Send commands to printer\n(Type 'help' for simple\nhelp function)")));
  box->SetHint(to_wx(TR("Command to send")));
  box->SetMinSize(wxSize(kCommandMinWidth, -1));  // a log pane squeezed by the user: the entry scrolls
  box->Bind(wxEVT_TEXT_ENTER, [root](wxCommandEvent&) { run_handler([root] { root->sendline(); }); });
  // Up and Down arrive as key presses on every toolkit (not every one makes characters of them)
  box->Bind(wxEVT_KEY_DOWN, [root](wxKeyEvent& event) { run_handler([root, &event] { root->cbkey(event); }); });
  // The caret goes to the end once the toolkit has finished its own focus handling (which may
  // select the whole text); the posted call dies with the entry if the entry goes first.
  box->Bind(wxEVT_SET_FOCUS, [box](wxFocusEvent& event) {
    event.Skip();
    box->CallAfter([box] {
      box->SetInsertionPointEnd();
      long end = box->GetLastPosition();
      box->SetSelection(end, end);
    });
  });
  entry_sizer->Add(box, 1, wxALIGN_CENTER_VERTICAL);

  root->sendbtn = make_autosize_button(
      entry_panel, to_wx(TR("Send")), [root] { root->sendline(); }, to_wx(TR("Send Command to Printer")));
  // a little room at the pane's edge, which is often the window's: the button's frame shows whole
  entry_sizer->Add(root->sendbtn, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kEdgeMargin);
  entry_panel->SetSizer(entry_sizer);
  sizer->Add(entry_panel, 0, wxEXPAND | wxTOP | wxBOTTOM, kEdgeMargin);
  return sizer;
}

int LogPaneLeastWidth(wxWindow* window) { return entry_width(window) + send_width(window) + kEdgeMargin; }

int LogPaneNaturalWidth(wxWindow* window) { return std::max(kLogInitialWidth, LogPaneLeastWidth(window)); }

std::string log_pane_text(std::string_view text, bool at_line_start) {
  std::string shown;
  if (needs_escaping(text, "\t\n\r")) {
    shown = escape_controls(text, "\t\n\r");
    text = shown;
  }
  if (text.find('\r') == std::string_view::npos) return shown.empty() ? std::string(text) : shown;
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      if (!(clean.empty() ? at_line_start : clean.back() == '\n')) clean += '\n';
      continue;
    }
    clean += c;
  }
  return clean;
}

}  // namespace ambrel::gui
