// Main window commands: the settings file, shortcuts, the maker's pages and
// the option and dialog commands.
#include <shlobj.h>

#include "server/PellicotMainUnit.h"
#include "ui/ChooseLocalFolder.h"
#include "ui/LinklistFormUnit.h"
#include "ui/ListingFormUnit.h"
#include "ui/MainCommandsUnit.h"
#include "ui/MembersFormUnit.h"
#include "ui/Unit1.h"
#include "ui/Unit1Commands.h"

//--- Settings file

static std::string SaveFailedText() { return "Fehler beim Speichern der .ini-Datei\r" + CfgFileName; }

bool SaveSettingsReported() {
  switch (SettingsFileState(std::string())) {
    case sfChanged:
      // Another copy of the program, or an editor, wrote it since. Ja drops
      // what the other wrote, so a quick Enter is Nein.
      if (MessageDlg("Die Datei " + CfgFileName +
                         " wurde inzwischen von einem anderen Programm geändert.\r"
                         "Trotzdem überschreiben ?",
                     mtConfirmation, mbYesNo, mbNo) != mrYes)
        return false;
      break;
    case sfUnreadable:
      // What it holds now is not known, so it is not written over.
      MessageDlg(SaveFailedText(), mtError, mbOK);
      return false;
    case sfUnchanged:
      break;
  }
  if (SaveSettingsFile(std::string())) return true;
  MessageDlg(SaveFailedText(), mtError, mbOK);
  return false;
}

void LoadConfigAndRestart(const std::string& FileName) {
  if (!LoadSettingsFile(FileName)) {
    MessageDlg("Datei konnte nicht geladen werden.\r" + ExpandPath(FileName, ExeDir), mtError, mbOK);
    return;
  }
  TForm1& f = *Form1;
  f.MidPanel.SetEnabled(false);
  f.TopPanel.SetEnabled(false);
  Application.ProcessMessages();
  StopServer();
  Application.ProcessMessages();
  Sleep(200);
  // A port given by the command line or a loaded file is kept exactly.
  StartServerFromSettings(!CfgPortGiven);
  f.TopPanel.SetEnabled(true);
  f.MidPanel.SetEnabled(true);
}

void TForm1::Konfigurationladen1Click(TObject* Sender) {
  if (iniOpenDialog.Execute()) LoadConfigAndRestart(iniOpenDialog.FileName);
}

void TForm1::Konfigurationspeichern1Click(TObject* Sender) { SaveSettingsReported(); }

void TForm1::iniDateibearbeiten1Click(TObject* Sender) {
  // The editor should open an existing file; one that could not be written
  // was reported, and there is nothing to edit.
  if (GetFileAttributesW(SystemFileName(CfgFileName).c_str()) == INVALID_FILE_ATTRIBUTES &&
      !SaveSettingsReported())
    return;
  std::string command = ReadEditorCommand();
  if (command.empty()) {
    MessageDlg("kein Editor-Programm gefunden", mtError, mbOK);
    return;
  }
  command = BuildEditorCommand(command, GetSpecialFolderPath(CSIDL_WINDOWS, Handle), CfgFileName);
  if (ShellExec(command) < 32) {
    MessageDlg("Der Editor konnte nicht gestartet werden.\r" + command, mtError, mbOK);
    return;
  }
  if (MessageDlg("Nach Änderungen mit dem externen Editor\r"
                 "müssen Sie die Konfiguration hier neu laden (Server-Neustart).",
                 mtInformation, mbOKCancel) == mrOk)
    LoadConfigAndRestart(CfgFileName);
}

//--- Shortcuts

void TForm1::IconOnDesktopClick(TObject* Sender) {
  CreateShortcut(ProgramFilePath(), GetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY, Handle), "Pellicot", true);
}

void TForm1::ToAutostartClick(TObject* Sender) {
  CreateShortcut(ProgramFilePath(), GetSpecialFolderPath(CSIDL_STARTUP, Handle), "Pellicot", true);
}

//--- The maker's pages

// The label stays disabled for about 400 ms, so a double click opens one page.
static void OpenWithLabelPause(TObject* Sender, TLabel& Fallback, const std::string& URL) {
  TLabel* label = dynamic_cast<TLabel*>(Sender);
  if (!label) label = &Fallback;
  label->SetEnabled(false);
  Application.ProcessMessages();
  ShellOpen(Application.Handle, "open", URL);
  for (int i = 0; i < 2; i++) {
    Sleep(200);
    Application.ProcessMessages();
  }
  label->SetEnabled(true);
}

void TForm1::BrenvikNewsLabelClick(TObject* Sender) {
  OpenWithLabelPause(Sender, BrenvikNewsLabel, MakerPageURL("/news/"));
}

void TForm1::BrenvikLinksLabelClick(TObject* Sender) {
  OpenWithLabelPause(Sender, BrenvikLinksLabel, MakerPageURL("/links/"));
}

void TForm1::UpdatesNews1Click(TObject* Sender) { BrenvikNewsLabelClick(&BrenvikNewsLabel); }

void TForm1::WebserverLinkListe1Click(TObject* Sender) {
  ShellOpen(Application.Handle, "open", MakerPageURL("/links/"));
}

void TForm1::WebserverHomepage1Click(TObject* Sender) {
  ShellOpen(Application.Handle, "open", MakerPageURL("/software/webserver/"));
}

//--- Link list, options and dialogs

void TForm1::inLinkListeeintragen1Click(TObject* Sender) {
  if (!HttpServer.Running) {
    MessageDlg("Der Server muss gestartet sein, um diese Funktion nutzen zu können.", mtInformation, mbOK);
    return;
  }
  if (ShowLinklistDialog()) LogLinkListEntry();
}

void TForm1::Minimize1Click(TObject* Sender) {
  // The check mark, not the word list, is the current state.
  if (Minimize1.Checked()) {
    Minimize1.SetChecked(false);
    RemoveOption(CfgGUI, "minimize");
  } else {
    Minimize1.SetChecked(true);
    AddOption(CfgGUI, "minimize");
  }
}

void EditMembersAndLog() {
  if (EditMembers()) LogMessage("Benutzer + Ordner aktualisiert", 'G');
}

void TForm1::AuthOptions1Click(TObject* Sender) { EditMembersAndLog(); }
void TForm1::AuthOptions2Click(TObject* Sender) { EditMembersAndLog(); }

void TForm1::ListingEdBtnClick(TObject* Sender) { EditListingProperties(); }
