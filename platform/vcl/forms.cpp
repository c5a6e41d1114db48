#include "vcl/forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "rtl/exceptions.h"
#include "rtl/path.h"
#include "vcl/platform.h"

namespace vcl {

TApplication* Application = nullptr;
TScreen* Screen = nullptr;

namespace {
QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The Qt implementation of the dialog seam.
class QtDialogs : public DialogSeam {
 public:
  int MessageBox(const std::string& text, const std::string& caption, int flags) override {
    QMessageBox box;
    box.setWindowTitle(Q(caption));
    box.setText(Q(text));
    box.setIcon((flags & 0xF0) == MB_ICONERROR     ? QMessageBox::Critical
                : (flags & 0xF0) == MB_ICONWARNING ? QMessageBox::Warning
                                                   : QMessageBox::NoIcon);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return IDOK;
  }
  std::optional<std::string> OpenFile(const TOpenDialog& d) override {
    // "DB Files|*.db" -> "DB Files (*.db)"
    QString filter;
    const std::string& f = d.Filter;
    for (size_t pos = 0; pos < f.size();) {
      const size_t bar = f.find('|', pos);
      if (bar == std::string::npos) break;
      size_t end = f.find('|', bar + 1);
      if (end == std::string::npos) end = f.size();
      if (!filter.isEmpty()) filter += ";;";
      filter += Q(f.substr(pos, bar - pos)) + " (" + Q(f.substr(bar + 1, end - bar - 1)) + ")";
      pos = end + 1;
    }
    QFileDialog dialog(nullptr, QString(), Q(rtl::ExtractFilePath(d.FileName)), filter);
    dialog.setFileMode(QFileDialog::AnyFile);  // a typed name need not exist
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    if (!d.FileName.empty()) dialog.selectFile(Q(d.FileName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front().toStdString();
  }
};

// The form's window: closing it is the form's Close.
class FormWidget : public QWidget {
 public:
  // CustomizeWindowHint switches off the default decorations, so just the title, system menu and
  // close button named here appear, with no minimise or maximise.
  FormWidget()
      : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                             Qt::MSWindowsFixedSizeDialogHint) {}
};

}  // namespace

DialogSeam& PlatformDialogs() {
  static QtDialogs qt;
  return qt;
}

// ---- TForm ----
TForm::TForm(rtl::TComponent* owner) : TControl(owner, new FormWidget) {}

void TForm::SetUpWindow(const FormData& data) {
  widget_->setFixedSize(data.clientWidth, data.clientHeight);  // bsSingle: fixed size
  QFont font(Q(data.fontName));
  // A height of -12 and one of 12 both give 12 pixels.
  font.setPixelSize(data.fontHeight < 0 ? -data.fontHeight : data.fontHeight);
  font.setStyleStrategy(QFont::PreferAntialias);
  widget_->setFont(font);
  const TIcon icon = TIcon::Application();
  // The image only borrows the icon's pixels, and the icon is a local; the deep copy below cuts
  // that tie before the pixmap is made.
  QImage img(reinterpret_cast<const uchar*>(icon.argb.data()), icon.width, icon.height,
             QImage::Format_ARGB32);
  widget_->setWindowIcon(QIcon(QPixmap::fromImage(img.copy())));
}

void TForm::SetUpFocus(const std::vector<TControl*>& cycle) {
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* c = dynamic_cast<TControl*>(Components(i)))
      c->Widget()->setFocusPolicy(c->TabStop ? Qt::StrongFocus : Qt::NoFocus);
  // Chained in pairs: for A, B, C the calls are (A, B), then (B, C). The order matters, as each
  // call places its second widget after its first. A cycle of none or one needs no call.
  for (size_t i = 1; i < cycle.size(); ++i)
    QWidget::setTabOrder(cycle[i - 1]->Widget(), cycle[i]->Widget());
}

TForm::~TForm() = default;

void TForm::SetCaption(const std::string& text) {
  TControl::SetCaption(text);
  widget_->setWindowTitle(Q(text));
}

void TForm::Show() {
  // Centres only a hidden form, so showing a visible one again leaves it where the user moved it.
  // A 400 wide form on a 1920 wide area starting at 0 goes to x = 760.
  if (!widget_->isVisible()) {
    if (QScreen* s = QGuiApplication::primaryScreen()) {
      const QRect r = s->availableGeometry();
      widget_->move(r.x() + (r.width() - widget_->width()) / 2,
                    r.y() + (r.height() - widget_->height()) / 2);
    }
  }
  widget_->show();
  widget_->raise();
  widget_->activateWindow();
}

// Closing hides the widget but does not delete it; the form lives on until Free.
void TForm::Close() { widget_->close(); }
bool TForm::Visible() const { return widget_->isVisible(); }

// ---- TScreen ----
void TScreen::SetCursor(int cursor) {
  cursor_ = cursor;
  // Before a Qt application exists the number is merely remembered.
  if (!qApp) return;
  while (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
  // Qt stacks override cursors. With the stack emptied first, repeated hourglass calls never pile
  // up, and one call with crDefault brings the normal cursor back.
  if (cursor == crHourGlass) QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

// ---- TApplication ----
TApplication::TApplication() : rtl::TComponent(nullptr) {
  Title = TitleFromExeName(rtl::ModuleFileName());
  if (!Screen) Screen = new TScreen;
}

void TApplication::Initialize(int& argc, char** argv) {
  // Qt keeps referring to argc and argv, so both must outlive the application object.
  if (!qApp) new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(true);
  // The form's font is mapped to a Korean font that this platform has.
  QFont::insertSubstitution(QString::fromUtf8("굴림체"), "NanumGothicCoding");
  QFont::insertSubstitution(QString::fromUtf8("굴림"), "NanumGothic");
}

void TApplication::Run() {
  // Without a main form there would be no window whose closing ends the loop.
  if (!MainForm) return;
  MainForm->Show();
  QApplication::exec();
}

}  // namespace vcl
