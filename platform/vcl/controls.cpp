#include "vcl/controls.h"

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QImage>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "rtl/exceptions.h"
#include "vcl/dialogs.h"
#include "vcl/forms.h"

namespace vcl {

namespace {
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

TControl::TControl(rtl::TComponent* owner, QWidget* widget) : rtl::TComponent(owner), widget_(widget) {
  widget_->setFocusPolicy(Qt::NoFocus);
}

TControl::~TControl() {
  // Children first: their widgets live inside ours.
  DestroyComponents();
  delete widget_;
}

void TControl::SetParent(TControl* parent) {
  parent_ = parent;
  widget_->setParent(parent ? parent->Widget() : nullptr);
  if (parent) widget_->show();
}

void TControl::SetBounds(int left, int top, int width, int height) { widget_->setGeometry(left, top, width, height); }
int TControl::Left() const { return widget_->x(); }
int TControl::Top() const { return widget_->y(); }
int TControl::Width() const { return widget_->width(); }
int TControl::Height() const { return widget_->height(); }

// ---- TButton ----
TButton::TButton(rtl::TComponent* owner) : TControl(owner, new QPushButton) {
  auto* b = static_cast<QPushButton*>(widget_);
  b->setAutoDefault(false);
  b->setDefault(false);
  QObject::connect(b, &QPushButton::clicked, [this] { Click(); });
}

void TButton::SetCaption(const std::string& text) {
  TControl::SetCaption(text);
  static_cast<QPushButton*>(widget_)->setText(Q(text));
}

void TButton::Click() {
  if (OnClick) Guarded([this] { OnClick(this); });
}

// ---- TListBox ----
TListBox::TListBox(rtl::TComponent* owner) : TControl(owner, new QListWidget), items_(*this) {
  List()->setSelectionMode(QAbstractItemView::SingleSelection);
  List()->setSortingEnabled(false);
  List()->setUniformItemSizes(true);
}

QListWidget* TListBox::List() const { return static_cast<QListWidget*>(widget_); }

int TListBox::ItemIndex() const {
  const auto sel = List()->selectedItems();
  if (sel.isEmpty()) return -1;
  return List()->row(sel.front());
}

void TListBox::SetItemIndex(int index) {
  if (index < 0 || index >= List()->count()) {
    List()->clearSelection();
    List()->setCurrentRow(-1);
    return;
  }
  List()->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
}

int TListBoxStrings::Add(const std::string& s) {
  auto* item = new (std::nothrow) QListWidgetItem(Q(s));
  if (!item) throw rtl::EOutOfMemory("Out of memory");
  item->setSizeHint(QSize(0, box_.ItemHeight));
  box_.List()->addItem(item);
  return box_.List()->count() - 1;
}
void TListBoxStrings::Clear() { box_.List()->clear(); }
int TListBoxStrings::Count() const { return box_.List()->count(); }
std::string TListBoxStrings::Get(int index) const {
  if (index < 0 || index >= Count()) throw rtl::EListError("List index out of bounds (" + std::to_string(index) + ")");
  return box_.List()->item(index)->text().toStdString();
}

// ---- TLabel ----
TLabel::TLabel(rtl::TComponent* owner) : TControl(owner, new QLabel) {
  static_cast<QLabel*>(widget_)->setTextFormat(Qt::PlainText);
}

void TLabel::SetCaption(const std::string& text) {
  TControl::SetCaption(text);
  auto* l = static_cast<QLabel*>(widget_);
  l->setText(Q(text));
  // Sized to its text, keeping its top-left corner.
  const QSize hint = l->sizeHint();
  l->resize(text.empty() ? 0 : hint.width(), hint.height());
}

// ---- TGroupBox, TPanel ----
TGroupBox::TGroupBox(rtl::TComponent* owner) : TControl(owner, new QGroupBox) {}
void TGroupBox::SetCaption(const std::string& text) {
  TControl::SetCaption(text);
  static_cast<QGroupBox*>(widget_)->setTitle(Q(text));
}

TPanel::TPanel(rtl::TComponent* owner) : TControl(owner, new QFrame) {
  static_cast<QFrame*>(widget_)->setFrameShape(QFrame::NoFrame);  // BevelOuter bvNone
}

// ---- TIcon, TImage ----
namespace {
// A small drawing on a 32 x 32 grid: a table sheet with a wrench, in the given palette.
TIcon Draw(bool rich) {
  TIcon icon;
  icon.argb.assign(32 * 32, 0x00000000);
  auto px = [&](int x, int y, uint32_t c) {
    if (x >= 0 && x < 32 && y >= 0 && y < 32) icon.argb[static_cast<size_t>(y * 32 + x)] = c;
  };
  const uint32_t sheet = 0xFFFFFFFF, line = rich ? 0xFF3A6EA5 : 0xFF000080, frame = 0xFF000000;
  const uint32_t header = rich ? 0xFF7FA7D6 : 0xFF0000FF, tool = rich ? 0xFFB0B0B0 : 0xFF808080;
  for (int y = 3; y < 27; ++y)
    for (int x = 2; x < 24; ++x) px(x, y, (x == 2 || x == 23 || y == 3 || y == 26) ? frame : sheet);
  for (int y = 4; y < 9; ++y)
    for (int x = 3; x < 23; ++x) px(x, y, header);
  for (int y = 12; y < 26; y += 4)
    for (int x = 3; x < 23; ++x) px(x, y, line);
  for (int x = 9; x < 26; x += 7)
    for (int y = 9; y < 26; ++y) px(x, y, line);
  // wrench: a diagonal handle and an open ring
  for (int i = 0; i < 14; ++i)
    for (int w = -1; w <= 1; ++w) px(16 + i + w, 30 - i, tool);
  for (int a = 0; a < 360; a += 6) {
    const double r = 4.5, rad = a * 3.14159265 / 180.0;
    if (a > 200 && a < 250) continue;
    px(27 + static_cast<int>(r * std::cos(rad)), 14 + static_cast<int>(r * std::sin(rad)), frame);
  }
  return icon;
}
}  // namespace

TIcon TIcon::Application() { return Draw(false); }
TIcon TIcon::Decoration() { return Draw(true); }

TImage::TImage(rtl::TComponent* owner) : TControl(owner, new QLabel) {
  static_cast<QLabel*>(widget_)->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void TImage::SetPicture(const TIcon& icon) {
  QImage img(reinterpret_cast<const uchar*>(icon.argb.data()), icon.width, icon.height, QImage::Format_ARGB32);
  static_cast<QLabel*>(widget_)->setPixmap(QPixmap::fromImage(img.copy()));  // unscaled
}

// ---- TProgressBar ----
TProgressBar::TProgressBar(rtl::TComponent* owner) : TControl(owner, new QProgressBar) {
  auto* bar = static_cast<QProgressBar*>(widget_);
  bar->setTextVisible(false);
  Sync();
}

void TProgressBar::SetMin(uint16_t v) { min_ = v; Sync(); }
void TProgressBar::SetMax(uint16_t v) { max_ = v; Sync(); }
void TProgressBar::SetPosition(uint16_t v) { position_ = v; Sync(); }

void TProgressBar::Sync() {
  auto* bar = static_cast<QProgressBar*>(widget_);
  bar->setRange(min_, std::max(min_, max_));
  // A position outside the range shows as the nearest end.
  bar->setValue(std::clamp<int>(position_, min_, std::max(min_, max_)));
}

// ---- TOpenDialog ----
bool TOpenDialog::Execute() {
  auto chosen = Dialogs().OpenFile(*this);
  if (!chosen) return false;
  FileName = *chosen;
  return true;
}

}  // namespace vcl
