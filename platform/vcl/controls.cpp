#include "vcl/controls.h"

#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <algorithm>

#include "rtl/exceptions.h"
#include "vcl/dialogs.h"
#include "vcl/forms.h"

namespace vcl {

namespace {
QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
}  // namespace

TControl::TControl(rtl::TComponent* owner, QWidget* widget)
    : rtl::TComponent(owner), widget_(widget) {
  widget_->setFocusPolicy(Qt::NoFocus);
}

TControl::~TControl() {
  // Children first: their widgets live inside ours.
  DestroyComponents();
  // Qt deletes child widgets with their parent, so a control must be destroyed before the widget
  // that holds it.
  delete widget_;
}

void TControl::SetParent(TControl* parent) {
  parent_ = parent;
  widget_->setParent(parent ? parent->Widget() : nullptr);
  // setParent() hides a widget even when the new parent is visible, so it has to be shown again.
  if (parent) widget_->show();
}

void TControl::SetHint(const std::string& text) {
  hint_ = text;
  widget_->setToolTip(Q(text));
}

void TControl::SetBounds(int left, int top, int width, int height) {
  widget_->setGeometry(left, top, width, height);
}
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
  // Asks for the selection and not the current row, since Qt can have a current row that is not
  // selected.
  const auto sel = List()->selectedItems();
  if (sel.isEmpty()) return -1;
  return List()->row(sel.front());
}

void TListBox::SetItemIndex(int index) {
  // An index outside the list, such as 3 in a list of 3, clears both the selection and the current
  // row.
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
  // ItemHeight is read as each item is added, so it must be set before the list is filled.
  item->setSizeHint(QSize(0, box_.ItemHeight));
  box_.List()->addItem(item);
  // The list is unsorted, so the new item is last: the third item gets index 2.
  return box_.List()->count() - 1;
}
void TListBoxStrings::Clear() { box_.List()->clear(); }
int TListBoxStrings::Count() const { return box_.List()->count(); }
std::string TListBoxStrings::Get(int index) const {
  if (index < 0 || index >= Count())
    throw rtl::EListError("List index out of bounds (" + std::to_string(index) + ")");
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

// ---- TImage ----
TImage::TImage(rtl::TComponent* owner) : TControl(owner, new QLabel) {
  static_cast<QLabel*>(widget_)->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

TImage::~TImage() = default;

void TImage::SetPicture(const TIcon& icon) {
  // This QImage only borrows the icon's pixels; copy() below makes the picture independent of the
  // icon's lifetime.
  QImage img(reinterpret_cast<const uchar*>(icon.argb.data()), icon.width, icon.height,
             QImage::Format_ARGB32);
  static_cast<QLabel*>(widget_)->setPixmap(QPixmap::fromImage(img.copy()));  // unscaled
}

// ---- TProgressBar ----
TProgressBar::TProgressBar(rtl::TComponent* owner) : TControl(owner, new QProgressBar) {
  auto* bar = static_cast<QProgressBar*>(widget_);
  bar->setTextVisible(false);
  Sync();
}

void TProgressBar::SetMin(uint16_t v) {
  min_ = v;
  Sync();
}
void TProgressBar::SetMax(uint16_t v) {
  max_ = v;
  Sync();
}
void TProgressBar::SetPosition(uint16_t v) {
  position_ = v;
  Sync();
}

void TProgressBar::Sync() {
  auto* bar = static_cast<QProgressBar*>(widget_);
  // The range goes first because QProgressBar ignores a value outside its current range. With min
  // 10 and max 5 it becomes 10 to 10. A position of 150 in 0 to 100 shows as 100, while Position()
  // still returns 150.
  bar->setRange(min_, std::max(min_, max_));
  // A position outside the range shows as the nearest end.
  bar->setValue(std::clamp<int>(position_, min_, std::max(min_, max_)));
}

}  // namespace vcl
