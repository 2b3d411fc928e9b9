// TStringGrid: a grid of text cells with one fixed header row, edited in
// place. The cell editor is always shown over the current cell, Tab and
// Shift+Tab move between cells, the arrow keys Up and Down between rows,
// and the column widths are changed by dragging a column border in the
// header row. Entering a cell selects its text in the editor, so that
// typing replaces it. One column may be a password column: a filled cell
// shows a mask, also in the editor, which never holds the stored text, so
// neither its characters nor its length show. While it shows the mask the
// editor is read-only; the first intent to edit (a character, Backspace,
// Delete, a paste or a cut by key or menu) empties it and makes it writable,
// so that the change replaces the whole password. The text cannot be copied
// out, and another thread or program that asks the editor for its text gets
// the mask.
#pragma once
#include <string>
#include <vector>

#include "ui/vcl/Controls.h"

// Cells[row][column]; row 0 is the header row.
typedef std::vector<std::vector<std::string>> TGridCells;

class TInplaceEdit;

class TStringGrid : public TWinControl {
 public:
  struct CreateArgs {
    int Left = 0, Top = 0, Width = 320, Height = 120;
    int ColCount = 5;
    int RowCount = 5;  // the header row included
    int DefaultColWidth = 64;
    int DefaultRowHeight = 24;
    TAlign Align = alNone;
    int PasswordCol = -1;  // the column that shows a mask, or -1
  };
  TStringGrid();
  ~TStringGrid() override;
  void Create(TWinControl* AParent, const CreateArgs& Args);

  // The cell texts. After changing them directly, call CellsChanged.
  TGridCells Cells;
  void CellsChanged();
  const std::string& Cell(int ACol, int ARow) const;
  void SetCell(int ACol, int ARow, const std::string& Text);

  int ColCount() const { return FColCount; }
  int RowCount() const { return (int)Cells.size(); }
  void SetRowCount(int Rows);  // at least 2: the header and one row
  int ColWidth(int ACol) const { return FColWidths[ACol]; }
  void SetColWidth(int ACol, int Width);
  int DefaultRowHeight() const { return FRowHeight; }

  // The current cell, which the editor covers; never in the header row.
  int Col() const { return FCol; }
  int Row() const { return FRow; }
  void Select(int ACol, int ARow);
  int TopRow() const { return FTopRow; }  // first non-fixed row shown
  int VisibleRowCount() const;

  int PasswordCol() const { return FPasswordCol; }
  // What a cell shows when painted: its text, or the mask for a filled
  // password cell.
  std::string DisplayText(int ACol, int ARow) const;
  static const char* const PasswordMask;

  // The editor window over the current cell (for tests and focus).
  HWND EditorHandle() const;
  // Cell rectangle in client coordinates; empty when not shown.
  RECT CellRect(int ACol, int ARow) const;

  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;

 protected:
  void Paint(HDC Dc) override;

 private:
  friend class TInplaceEdit;
  // Moves to the next (Step 1) or previous (Step -1) cell; False at the end.
  bool TabMove(int Step);
  void ScrollTo(int Top);
  void UpdateScrollBars();
  // Puts the editor over the current cell. Enter: the cell is entered
  // (anew), so the editor takes its text (or the mask), all selected.
  void PlaceEditor(bool Enter = false);
  void EditorChanged();
  // Before the user changes a masked password: the editor and the cell are
  // emptied, so that the change replaces the whole stored password.
  void Unmask();
  int ColLeft(int ACol) const;   // in client coordinates
  int RowTop(int ARow) const;    // -1 when scrolled out
  int TotalWidth() const;
  int SizingBorderAt(int X, int Y) const;  // column whose right border is at X, or -1

  int FColCount = 0;
  std::vector<int> FColWidths;
  int FRowHeight = 24;
  int FCol = 0, FRow = 1;
  int FTopRow = 1;
  int FLeftOffset = 0;           // horizontal scroll in pixels
  int FPasswordCol = -1;
  int FSizingCol = -1;           // column being resized by the mouse
  int FSizingStart = 0;
  bool FFilling = false;         // the editor's text is being set by the grid
  bool FMasked = false;          // the editor shows the mask, not the cell's text
  TInplaceEdit* FEditor = nullptr;
};
