// The main window: layout and lifecycle, the progress display's reset, the table list and the
// choice of another folder, the repair of one table, the repair commands and the code-increase
// button.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/dbtables.h"
#include "repair/BDEUtil.h"
#include "rtl/classes.h"
#include "vcl/forms.h"

class TfmRepairPx : public vcl::TForm, public repair::TProgressDisplay {
 public:
  // Components of the form data, one field each.
  vcl::TImage* Image1 = nullptr;
  vcl::TButton* ExitBtn = nullptr;
  vcl::TPanel* Panel1 = nullptr;
  vcl::TGroupBox* GroupBox1 = nullptr;
  vcl::TButton* ByDirectBtn = nullptr;
  vcl::TButton* RebuildBtn = nullptr;
  vcl::TListBox* DbList = nullptr;
  vcl::TButton* Button1 = nullptr;
  vcl::TButton* Button2 = nullptr;
  vcl::TGroupBox* GroupBox3 = nullptr;
  vcl::TLabel* Label24 = nullptr;
  vcl::TLabel* Label25 = nullptr;
  vcl::TLabel* Label26 = nullptr;
  vcl::TLabel* Label27 = nullptr;
  vcl::TLabel* Label28 = nullptr;
  vcl::TLabel* MessageLB = nullptr;
  // PBHeader, PBIndexes, PBData, PBRebuild come from TProgressDisplay.
  vcl::TOpenDialog* OpenDialog1 = nullptr;
  db::TSession* Session1 = nullptr;
  db::TDatabase* Database1 = nullptr;

  explicit TfmRepairPx(rtl::TComponent* owner);
  ~TfmRepairPx() override;
  TfmRepairPx(const TfmRepairPx&) = delete;
  TfmRepairPx& operator=(const TfmRepairPx&) = delete;

  // Event handlers bound in the form data.
  void FormCreate(rtl::TComponent* sender);
  void FormDestroy(rtl::TComponent* sender);
  void ExitBtnClick(rtl::TComponent* sender);
  void ByDirectBtnClick(rtl::TComponent* sender);
  void RebuildBtnClick(rtl::TComponent* sender);
  void Button1Click(rtl::TComponent* sender);
  void Button2Click(rtl::TComponent* sender);

  // For tests: the session object (null when its creation failed).
  repair::TBDEUtil* UtilSession() const { return BDEUtil; }

 private:
  void ClearProgress();
  void FillTableList();
  void RepairTable(const std::string& path);
  // Steps 6 to 12 of a repair, run while the progress callback is registered.
  void VerifyDescribeRebuild(const std::string& path);
  // A repair without a session object is refused with a box; true when it was refused.
  bool RefuseWithoutSession();
  // The result line's text, with its whole text in its tooltip (the line is cut off at the
  // window's edge): `full` is what the tooltip and a box show, "" for the line's own text.
  void ShowOutcome(const std::string& line, const std::string& full = "");

  // How the last repair of a table ended, for the command that made it (a repair-all says what
  // became of every table).
  struct TableOutcome {
    enum class Kind : uint8_t {
      kNone,        // not through: an exception left the repair
      kWhole,       // rebuilt, nothing lost
      kLosses,      // rebuilt with losses, or to be checked
      kFailed,      // not rebuilt (the table is as it was)
      kUnreadable,  // its structure could not be read or described
    };
    Kind kind = Kind::kNone;
    std::string table;  // the list entry's name
    std::string text;   // what became of it, in full
  };
  TableOutcome lastOutcome_;

  repair::TBDEUtil* BDEUtil = nullptr;
};

extern TfmRepairPx* fmRepairPx;
// The current data folder.
extern std::string DataDir;
// A folder or a table named on the command line (a file manager's "open with"): the window opens
// on that folder, with the table selected. "" (no argument): on the DATA folder beside the
// program.
extern std::string StartupPath;

// Appends the names the file search finds for the pattern (attribute mask 47) to the list.
void ListFiles(const std::string& pattern, rtl::TStrings& list);
// The form data of the main window.
const vcl::FormData& RepairPxFormData();

// Texts of the window.
namespace texts {
inline constexpr const char* kSuccess = "자료복구 성공.";
inline constexpr const char* kFailure = "자료복구 실패.";
inline constexpr const char* kDamaged = "자료 파일 구조가 손상되어 더이상 진행할 수 없습니다.";
inline constexpr const char* kErrorCaption = "에러";
inline constexpr const char* kNothingSelected =
    "선택된 자료가 없습니다. 확인 후 다시 시도 하십시오.";
inline constexpr const char* kSelectCaption = "자료선택";
inline constexpr const char* kNoSession =
    "유틸리티 세션이 시작되지 않아 자료복구를 할 수 없습니다.";
inline constexpr const char* kResultCaption = "자료복구 결과";
// A folder or table named on the command line that is not there (or cannot be reached).
inline constexpr const char* kStartupMissing = "지정한 폴더나 자료 파일을 찾을 수 없습니다: ";
inline constexpr const char* kListedInstead = "대신 이 폴더의 자료를 보여 줍니다: ";
// A rebuild that failed, with the engine's reason after it.
inline constexpr const char* kFailedBecause = "자료복구 실패: ";
inline constexpr const char* kNoTables = "이 폴더에는 자료 파일(*.db)이 없습니다.";
inline constexpr const char* kNoFolder = "이 폴더가 없거나 읽을 수 없습니다.";
// A box that names its table: the table's name, then the box's text.
std::string Named(const std::string& table, const std::string& text);
// The result line after a repair of every listed table, and the whole of it for the box: every
// table that did not come back whole, each with what became of it.
struct AllOutcome {
  std::string line, full;
  bool whole = true;
};
AllOutcome OutcomeOfAll(size_t tables,
                        const std::vector<std::pair<std::string, std::string>>& losses,
                        const std::vector<std::pair<std::string, std::string>>& failures);
// The outcome of a rebuild that went through, from the library's summary of it (tutil.h,
// TUGetRebuildSummary; `tableFolder` shortens the recovery folder's path): kSuccess when every
// record the table counted came back into it under its own structure, with nothing set aside or
// lost; otherwise what was lost, and where the backup is.
std::string Outcome(const uint8_t* summary, const std::string& tableFolder);
}  // namespace texts
