// The whole widget layer; see ui/README-widgets.md.
#pragma once
#include "ui/vcl/Clipbrd.h"
#include "ui/vcl/ComCtrls.h"
#include "ui/vcl/Controls.h"
#include "ui/vcl/Dialogs.h"
#include "ui/vcl/ExtCtrls.h"
#include "ui/vcl/Forms.h"
#include "ui/vcl/Menus.h"
#include "ui/vcl/StdCtrls.h"
