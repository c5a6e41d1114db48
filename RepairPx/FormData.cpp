// The main window's form data: every control with its class, parent, geometry, caption, tab
// order and settings, as the designer laid them out (pixels at 96 dpi, text height 12).
#include "RepairPx/RepairPx.h"

// Describes the main window as plain data, which the TfmRepairPx constructor passes to
// ReadFormData together with its field and handler tables. Component names, class names and click
// names are matched there as strings, so renaming one here means renaming it in RepairPx.cpp too.
// Each parent is listed before the rows that name it, and an empty parent stands for the form
// itself.
const vcl::FormData& RepairPxFormData() {
  // The lambda runs on the first call and later calls return the same object, so the reference
  // stays valid until static data is destroyed at exit.
  static const vcl::FormData data = [] {
    vcl::FormData f;
    f.className = "TfmRepairPx";
    f.caption = "인덱스 재생성 및 자료복구";
    f.clientWidth = 453;
    // Leaves 7 pixels under the lowest control: ExitBtn starts at 336 and is 25 high, so it ends
    // at 361.
    f.clientHeight = 368;
    f.fontName = "굴림체";
    // A negative height measures the characters without their internal leading; 12 pixels at 96
    // dpi is 9 points.
    f.fontHeight = -12;
    f.borderStyle = "bsSingle";
    f.position = "poScreenCenter";
    // Looked up by this name in the handler table of the TfmRepairPx constructor, as are the click
    // names below.
    f.onCreate = "FormCreate";
    f.onDestroy = "FormDestroy";
    const std::map<std::string, std::string> none;
    // ParentColor is off so that the group boxes keep their own colour instead of taking the
    // panel's.
    const std::map<std::string, std::string> face{{"Color", "clBtnFace"}, {"ParentColor", "False"}};
    const std::map<std::string, std::string> bar{{"Min", "0"}, {"Max", "100"}, {"Position", "0"}};
    // name, class, parent, left, top, width, height, caption, tab order, settings, click
    f.components = {
        {"Image1",
         "TImage",
         "",
         12,
         15,
         39,
         37,
         "",
         -1,
         {{"Picture", "TIcon 32x32 256 colours"}},
         ""},
        {"ExitBtn", "TButton", "", 352, 336, 91, 25, "닫 기", 0, none, "ExitBtnClick"},
        {"Panel1", "TPanel", "", 56, 4, 394, 325, "", 1, {{"BevelOuter", "bvNone"}}, ""},
        {"GroupBox1", "TGroupBox", "Panel1", 6, 11, 382, 150, "데이타 선택 및 실행", 0, face, ""},
        {"ByDirectBtn", "TButton", "GroupBox1", 235, 19, 133, 25, "찾아보기", 0, none,
         "ByDirectBtnClick"},
        {"RebuildBtn", "TButton", "GroupBox1", 235, 45, 133, 25, "선택된 자료복구", 1, none,
         "RebuildBtnClick"},
        {"DbList",
         "TListBox",
         "GroupBox1",
         8,
         16,
         217,
         121,
         "",
         2,
         {{"ItemHeight", "12"}, {"Sorted", "False"}},
         ""},
        {"Button1", "TButton", "GroupBox1", 235, 71, 133, 25, "전체 자료복구", 3, none,
         "Button1Click"},
        {"Button2", "TButton", "GroupBox1", 235, 111, 133, 25, "코드 증가하기", 4, none,
         "Button2Click"},
        {"GroupBox3", "TGroupBox", "Panel1", 6, 171, 382, 149, "진행상태", 1, face, ""},
        {"Label24", "TLabel", "GroupBox3", 16, 20, 42, 12, "Header:", -1, none, ""},
        {"Label25", "TLabel", "GroupBox3", 10, 44, 48, 12, "Indexes:", -1, none, ""},
        {"Label26", "TLabel", "GroupBox3", 27, 68, 30, 12, "Data:", -1, none, ""},
        {"Label27", "TLabel", "GroupBox3", 9, 92, 48, 12, "Rebuild:", -1, none, ""},
        {"Label28", "TLabel", "GroupBox3", 8, 116, 48, 12, "Message:", -1, none, ""},
        {"MessageLB", "TLabel", "GroupBox3", 60, 116, 54, 12, "MessageLB", -1, none, ""},
        {"PBHeader", "TProgressBar", "GroupBox3", 60, 19, 315, 16, "", 0, bar, ""},
        {"PBIndexes", "TProgressBar", "GroupBox3", 60, 44, 315, 16, "", 1, bar, ""},
        {"PBData", "TProgressBar", "GroupBox3", 60, 68, 315, 16, "", 2, bar, ""},
        {"PBRebuild", "TProgressBar", "GroupBox3", 60, 92, 315, 16, "", 3, bar, ""},
        {"OpenDialog1",
         "TOpenDialog",
         "",
         0,
         0,
         0,
         0,
         "",
         -1,
         {{"Filter", "DB Files|*.db"},
          {"DefaultExt", "*.db"},
          {"Options", "ofReadOnly,ofHideReadOnly,ofOldStyleDialog"},
          {"FileEditStyle", "fsComboBox"}},
         ""},
        {"Session1",
         "TSession",
         "",
         0,
         0,
         0,
         0,
         "",
         -1,
         {{"SessionName", "Session1"}, {"Active", "True"}},
         ""},
        {"Database1",
         "TDatabase",
         "",
         0,
         0,
         0,
         0,
         "",
         -1,
         {{"DatabaseName", "MainDB"}, {"SessionName", "Session1"}},
         ""},
    };
    // Tab orders count from 0 within each parent, and -1 marks rows that take no part in tabbing.
    return f;
  }();
  return data;
}
