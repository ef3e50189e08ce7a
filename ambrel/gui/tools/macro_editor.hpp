// The macro editor: a modeless dialog of its own that edits a macro's definition (shown
// unindented, saved re-indented) or, in G-code mode, the lines of the loaded program; and its
// find-and-replace dialog, placed beside it. The editor hands its result to a callback and never
// names the main window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/fdrepdlg.h>
#include <wx/weakref.h>

class wxStaticText;
class wxTextCtrl;

namespace ambrel::gui {

// The settings the find dialog remembers between uses.
struct FindSettings {
  bool match_case = false;
  bool whole_word = false;
  bool down = true;
  std::string find;
};

class FindAndReplace : public wxFindReplaceDialog {
 public:
  using SettingsCallback = std::function<void(const FindSettings&)>;
  // Opens the dialog over a text area beside `beside` (the editor), or answers nullptr and sets
  // the status "No content to search." when the text area is empty.
  static FindAndReplace* open(wxTextCtrl* text, wxStaticText* status, wxWindow* beside, FindSettings settings,
                              SettingsCallback on_close);

  // The dialog's actions, as its buttons run them.
  void find_next();
  void replace();
  void replace_all();
  FindSettings settings() const;
  wxFindReplaceData& data() { return data_; }

 private:
  FindAndReplace(wxTextCtrl* text, wxStaticText* status, SettingsCallback on_close);
  void place_beside(wxWindow* editor);
  void set_status(const std::string& text);
  void on_close();

  wxTextCtrl* text_;
  wxStaticText* status_;
  SettingsCallback on_close_;
  wxFindReplaceData data_;
};

class MacroEditor : public wxDialog {
 public:
  using TextCallback = std::function<void(const std::string&)>;
  using LinesCallback = std::function<void(const std::vector<std::string>&)>;
  // Macro mode: the title names the macro, the callback receives the re-indented definition.
  MacroEditor(const std::string& name, const std::string& definition, TextCallback callback);
  // G-code mode: the title is the file name, the callback receives the lines.
  MacroEditor(const std::string& file_name, const std::vector<std::string>& lines, LinesCallback callback);

  wxTextCtrl* text_area() const { return text_; }
  wxStaticText* status() const { return status_; }
  // The open find dialog, or nullptr.
  FindAndReplace* find_dialog() const { return find_.get(); }
  const FindSettings& find_settings() const { return find_settings_; }
  const std::string& indent_chars() const { return indent_chars_; }
  void save();
  void open_find();

 private:
  void build(const wxString& title, const wxString& text);

  bool gcode_mode_;
  TextCallback text_callback_;
  LinesCallback lines_callback_;
  std::string indent_chars_ = "  ";
  FindSettings find_settings_;
  wxTextCtrl* text_ = nullptr;
  wxStaticText* status_ = nullptr;
  wxWeakRef<FindAndReplace> find_;
};

// The x of the find dialog beside an editor (screen coordinates): over the editor's right edge
// by 16 pixels, or left of the editor when the room right of it up to the display's right end
// (one past its last column) is narrower than the dialog.
int find_dialog_x(int editor_x, int editor_width, int dialog_width, int display_end);

// Asks "Do you want to erase the macro?" (Yes preselected): true on Yes.
bool ask_erase_macro(wxWindow* parent);

}  // namespace ambrel::gui
