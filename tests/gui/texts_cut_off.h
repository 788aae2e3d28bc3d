#pragma once
// Every text of the configurator's window that does not show whole, measured
// with the fonts its controls have and the rooms the style gives them.
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QWidget>

#include <vector>

namespace {

// The text a button or a group box shows: "&&" is one "&", a single "&"
// marks a mnemonic and is not drawn.
inline QString Shown(QString t) {
  t.replace("&&", QString(QChar(1)));
  t.remove('&');
  t.replace(QChar(1), '&');
  return t;
}

// A control as a message names it: its object name, else its class.
inline QString Name_Of(const QWidget* w) {
  return w->objectName().isEmpty() ? QString(w->metaObject()->className()) : w->objectName();
}

// Every text of the window that does not show whole: wider than the room
// its control gives it, reaching out of a control that holds it, or lying
// under a control beside it. One line per text cut off.
inline QStringList Texts_Cut_Off(QWidget* root) {
  QStringList cut;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root) || !w->parentWidget()) continue;
    QStyle* st = w->style();
    const QFontMetrics fm(w->font());
    struct Text {
      QString text;
      QRect room;  // where the control draws it, in w's coordinates
    };
    std::vector<Text> texts;
    if (auto* l = qobject_cast<QLabel*>(w)) {
      texts.push_back({l->text(), l->contentsRect()});
    } else if (auto* r = qobject_cast<QRadioButton*>(w)) {
      QStyleOptionButton o;
      o.initFrom(r);
      o.text = r->text();
      texts.push_back({Shown(r->text()), st->subElementRect(QStyle::SE_RadioButtonContents, &o, r)});
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
      QStyleOptionButton o;
      o.initFrom(b);
      o.text = b->text();
      const QRect c = st->subElementRect(QStyle::SE_PushButtonContents, &o, b);
      texts.push_back({Shown(b->text()), c.adjusted(2, 0, -2, 0)});
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
      texts.push_back({Shown(g->title()), g->rect().adjusted(8, 0, -8, 0)});
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      // The frame and the edit's own margin on each side.
      texts.push_back({e->text(), e->rect().adjusted(4, 0, -4, 0)});
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
      QStyleOptionComboBox o;
      o.initFrom(c);
      o.editable = c->isEditable();
      const QRect field = st->subControlRect(QStyle::CC_ComboBox, &o, QStyle::SC_ComboBoxEditField, c).adjusted(1, 0, -1, 0);
      for (int i = 0; i < c->count(); ++i) texts.push_back({c->itemText(i), field});
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
      const QRect view = list->viewport()->geometry().adjusted(2, 0, -2, 0);
      for (int i = 0; i < list->count(); ++i) texts.push_back({list->item(i)->text(), view});
    }
    for (const Text& t : texts) {
      if (t.text.trimmed().isEmpty()) continue;
      const int need = fm.horizontalAdvance(t.text);
      auto fail = [&](const QString& why) {
        const QFontInfo fi(w->font());
        cut << QString("%1 \"%2\" (%3 %4 px): %5")
                   .arg(Name_Of(w), t.text, fi.family())
                   .arg(fi.pixelSize())
                   .arg(why);
      };
      if (need > t.room.width()) {
        fail(QString("needs %1 px, has %2").arg(need).arg(t.room.width()));
        continue;
      }
      // Where the text is drawn (left-aligned, as wide as it needs), in the
      // parent's coordinates: inside every control that holds it, under none
      // beside it.
      const bool centred = qobject_cast<QPushButton*>(w) != nullptr;
      QRect drawn(t.room.left() + (centred ? (t.room.width() - need) / 2 : 0), t.room.top(), need, t.room.height());
      if (qobject_cast<QGroupBox*>(w)) drawn.setHeight(fm.height());
      QRect in_parent = drawn.translated(w->pos());
      for (QWidget* sib : w->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (sib != w && sib->isVisibleTo(root) && sib->geometry().intersects(in_parent) &&
            !qobject_cast<QGroupBox*>(w) && !qobject_cast<QGroupBox*>(sib))
          fail(QString("lies under %1").arg(Name_Of(sib)));
      }
      QRect r = drawn;
      for (QWidget* a = w; a->parentWidget() && a != root; a = a->parentWidget()) {
        r.translate(a->pos());
        if (!a->parentWidget()->rect().contains(r)) {
          fail(QString("reaches out of %1").arg(Name_Of(a->parentWidget())));
          break;
        }
      }
    }
  }
  return cut;
}

}  // namespace
