// Empty handlers of the main window's commands, compiled only while
// ui/Unit1Commands.cpp, the commands' own unit, does not exist yet.
#include "ui/Unit1.h"

// Each handler below ignores its sender and returns at once. A click or change routed to any of
// them touches no state and has no visible effect.
void TForm1::startPortBtnClick(TObject*) {}
void TForm1::PortEdChange(TObject*) {}
void TForm1::FindIPBtnClick(TObject*) {}
void TForm1::InternetIPermitteln1Click(TObject*) {}
void TForm1::lokaleIPsuchen1Click(TObject*) {}
void TForm1::SelRootBtnClick(TObject*) {}
void TForm1::RootOrdnerwhlen1Click(TObject*) {}
void TForm1::RootmitdemDateimanageraufrufen1Click(TObject*) {}
void TForm1::RootmitdemBrowseraufrufen1Click(TObject*) {}
void TForm1::ListingCheckBoxClick(TObject*) {}
void TForm1::Konfigurationladen1Click(TObject*) {}
void TForm1::Konfigurationspeichern1Click(TObject*) {}
void TForm1::iniDateibearbeiten1Click(TObject*) {}
void TForm1::IconOnDesktopClick(TObject*) {}
void TForm1::ToAutostartClick(TObject*) {}
void TForm1::BrenvikNewsLabelClick(TObject*) {}
void TForm1::BrenvikLinksLabelClick(TObject*) {}
void TForm1::UpdatesNews1Click(TObject*) {}
void TForm1::WebserverLinkListe1Click(TObject*) {}
void TForm1::WebserverHomepage1Click(TObject*) {}
void TForm1::inLinkListeeintragen1Click(TObject*) {}
// The system-menu minimise handled in WMSysCommand is what hides the window to the tray; this
// handler does nothing.
void TForm1::Minimize1Click(TObject*) {}
void TForm1::AuthOptions1Click(TObject*) {}
void TForm1::AuthOptions2Click(TObject*) {}
void TForm1::ListingEdBtnClick(TObject*) {}
