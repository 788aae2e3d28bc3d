#include "main_form.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "clock.h"
#include "connector_link.h"
#include "effects.h"
#include "glove_client.h"
#include "hand_view.h"
#include "ipv4.h"
#include "net.h"
#include "numtext.h"
#include "pictures.h"
#include "program_start.h"
#include "text.h"

namespace {

// The captions of the launch and run buttons while no instance answers and
// while one does.
const char* Launch_Caption(bool active) { return active ? "Disconnect glove" : "Save config && calibrate"; }
const char* Run_Caption(bool active) { return active ? "Recalibrate" : "Run, no recalibration"; }

}  // namespace

// The workers' way into the window: each call is queued onto the window
// thread; once the window is gone, calls are dropped.
class Window_View : public GUI_VIEW {
 public:
  void Attach(main_form* f) {
    std::lock_guard<std::mutex> l(m_);
    form_ = f;
  }
  void Detach() {
    std::lock_guard<std::mutex> l(m_);
    form_ = nullptr;
  }
  void Log(const std::string& text) override {
    post([t = QString::fromStdString(text)](main_form* f) { f->Log(t); });
  }
  void Show_Connect(int state) override {
    post([state](main_form* f) { f->button_connect->setText(Connect_Caption(state)); });
  }
  void Show_Rescan(int state, bool enabled) override {
    post([state, enabled](main_form* f) {
      f->button_rescan->setText(Rescan_Caption(state));
      f->button_rescan->setEnabled(enabled);
    });
  }
  void Enable_Devices(bool on) override {
    post([on](main_form* f) { f->devices_groupBox->setEnabled(on); });
  }
  void Show_Devices(const std::vector<std::string>& lines) override {
    QStringList l;
    for (const std::string& s : lines) l << QString::fromStdString(s);
    post([l](main_form* f) {
      const QSignalBlocker b(f->devices_checkedListBox);
      f->devices_checkedListBox->clear();
      f->configuration_groupBox->setEnabled(false);
      f->radio_groupBox->setEnabled(false);
      f->devices_checkedListBox->addItems(l);
    });
  }
  void Show_Status(const std::string& text) override {
    post([t = QString::fromStdString(text)](main_form* f) { f->toolStripStatusLabel1->setText(t); });
  }
  void Show_Progress(int value) override {
    post([value](main_form* f) { f->toolStripProgressBar1->setValue(value); });
  }
  void Reset_Channels() override {
    post([](main_form* f) { f->Reset_Channels(); });
  }
  void Show_Connector_Boxes(const std::string& ip, const std::string& port) override {
    post([i = QString::fromStdString(ip), p = QString::fromStdString(port)](main_form* f) {
      f->connector_ip_addr_txt->setText(i);
      f->connector_ip_port_txt->setText(p);
    });
  }
  void Message_Box(const std::string& text, const std::string& title) override {
    auto done = std::make_shared<std::atomic<bool>>(false);
    post([t = QString::fromStdString(text), ti = QString::fromStdString(title), done](main_form* f) {
      f->Message_Box(t, ti, done);
    });
    // The box is shown by the window thread; this worker waits for its OK,
    // or for the GUI to close.
    while (!done->load() && shared_->Pause(100)) {
    }
  }
  void Show_Glove_State(const std::string& text, int colour) override {
    post([t = QString::fromStdString(text), colour](main_form* f) {
      static const char* const kColours[] = {"black", "darkorchid", "green", "darkgreen"};
      f->label_state_glove->setText(t);
      f->label_state_glove->setStyleSheet(QString("color: %1").arg(kColours[colour & 3]));
    });
  }
  void Show_Info(const std::string& a, const std::string& b) override {
    post([x = QString::fromStdString(a), y = QString::fromStdString(b)](main_form* f) {
      f->label_info1->setText(x);
      f->label_info2->setText(y);
    });
  }
  void Enable_Glove_Panel(bool on) override {
    post([on](main_form* f) { f->panel_glove->setEnabled(on); });
  }
  void Show_Picture(int picture) override {
    post([picture](main_form* f) {
      f->picture_ = picture;
      f->pictureBox_glove->update();
    });
  }
  void Show_Battery(int percent) override {
    post([percent](main_form* f) {
      f->progressBar_battery->setValue(percent);
      f->label_battery->setText(QString("Battery : %1%").arg(percent));
    });
  }
  void Show_Client_Active(bool active) override {
    post([active](main_form* f) {
      f->label_client_state->setText(Client_Caption(active));
      f->label_client_state->setStyleSheet(active ? "color: green" : "color: black");
    });
    Show_Launch_Captions(active);
  }
  void Show_Launch_Captions(bool active) override {
    post([active](main_form* f) {
      f->button_launch->setText(Launch_Caption(active));
      f->button_run->setText(Run_Caption(active));
    });
  }
  void Show_Sensor_Rows(const std::vector<std::string>& rows) override {
    QStringList l;
    for (const std::string& s : rows) l << QString::fromStdString(s);
    post([l](main_form* f) {
      for (int i = 0; i < 7 && i < l.size(); ++i) f->label_IMU[i]->setText(l[i]);
    });
  }
  void Repaint_Views() override {
    post([](main_form* f) {
      f->pictureBox_glove->update();
      f->pictureBox_cursor->update();
    });
  }
  void Select_Effect(int index) override {
    post([index](main_form* f) { f->comboBox_vibro->setCurrentIndex(index); });
  }

  WORKER_SHARED* shared_ = nullptr;

  // Work of another thread that ends on the window's.
  void Run_On_Window(std::function<void(main_form*)> fn) { post(std::move(fn)); }

 private:
  template <class F>
  void post(F fn) {
    std::lock_guard<std::mutex> l(m_);
    if (!form_) return;
    main_form* f = form_;
    // Queued to the window thread; Qt drops it if the window is destroyed
    // before it runs.
    QMetaObject::invokeMethod(f, [f, fn]() { fn(f); }, Qt::QueuedConnection);
  }
  std::mutex m_;
  main_form* form_ = nullptr;
};

Paint_Box::Paint_Box(QWidget* parent, std::function<void(QPainter&, const QRect&)> paint)
    : QFrame(parent), paint_(std::move(paint)) {
  setFrameStyle(QFrame::Box | QFrame::Plain);
}

void Paint_Box::paintEvent(QPaintEvent* e) {
  {
    QPainter p(this);
    paint_(p, contentsRect());
  }
  QFrame::paintEvent(e);
}

namespace {

template <class T>
T* place(QWidget* parent, int x, int y, int w, int h, T* c) {
  c->setParent(parent);
  if (w > 0)
    c->setGeometry(x, y, w, h);
  else {
    c->move(x, y);
    c->adjustSize();
  }
  return c;
}

QLabel* label(QWidget* parent, int x, int y, const char* text) {
  return place(parent, x, y, 0, 0, new QLabel(text));
}

// The layout is drawn in pixels for the small fonts it was made with. A
// Linux desktop's own font is larger and wider, so the window sets its
// fonts itself: the layout's families first, then the free ones of the same
// widths (Arial's metrics, a narrow fixed-width face), then what every
// desktop has.
QFont ui_font(double pt, bool bold = false) {
  QFont f;
  f.setFamilies({"Microsoft Sans Serif", "Liberation Sans", "Arimo", "Arial", "DejaVu Sans"});
  f.setStyleHint(QFont::SansSerif);
  f.setPointSizeF(pt);
  f.setBold(bold);
  return f;
}

QFont fixed_font(double pt) {
  QFont f;
  f.setFamilies({"Consolas", "Inconsolata", "DejaVu Sans Mono", "Liberation Mono", "Cousine"});
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  f.setPointSizeF(pt);
  return f;
}

// The font, a quarter point smaller at a time, until the text is at most
// width pixels wide: on a desktop without the narrow faces the widest texts
// still show whole.
QFont fitted(QFont f, const QString& text, int width) {
  while (f.pointSizeF() > 6 && QFontMetrics(f).horizontalAdvance(text) > width) f.setPointSizeF(f.pointSizeF() - 0.25);
  return f;
}

// What a text box's or a list's frame and margins take of its width, on both
// sides together.
constexpr int kBoxFrames = 8;

QLineEdit* text_box(QWidget* parent, int x, int y, int w, int h, const char* text, int max) {
  auto* t = place(parent, x, y, w, h, new QLineEdit(text));
  t->setMaxLength(max);
  // Any address or port shows whole: the box's frame and margin take
  // 4 pixels on each side.
  const QString widest = max > 5 ? "255.255.255.255" : "65535";
  t->setFont(fitted(parent->font(), widest, w - kBoxFrames));
  return t;
}

// Gives a combo box the font in which each of its entries shows whole in
// the room the box leaves its text.
void fit_combo(QComboBox* c, const std::vector<std::string>& entries) {
  QStyleOptionComboBox o;
  o.initFrom(c);
  o.editable = c->isEditable();
  const int room = c->style()->subControlRect(QStyle::CC_ComboBox, &o, QStyle::SC_ComboBoxEditField, c).width() - 2;
  const QFontMetrics m(c->font());
  QString widest;
  for (const std::string& e : entries) {
    const QString t = QString::fromStdString(e);
    if (m.horizontalAdvance(t) > m.horizontalAdvance(widest)) widest = t;
  }
  c->setFont(fitted(c->font(), widest, room));
}

// What a control shows of a text: "&&" is one "&", a lone "&" marks a
// mnemonic and is not drawn.
QString shown(QString t) {
  t.replace("&&", QString(QChar(1)));
  t.remove('&');
  t.replace(QChar(1), '&');
  return t;
}

// The font, fitted in turn to each text: the widest of them shows whole.
QFont fitted_all(QFont f, const QStringList& texts, int width) {
  for (const QString& t : texts) f = fitted(f, shown(t), width);
  return f;
}

// Room kept between a text and the control to its right, and inside a
// group box's frame.
constexpr int kTextGap = 2;
constexpr int kGroupFrame = 4;
// A group box's caption starts this far in from its frame; as much is kept
// on its right.
constexpr int kCaptionIndent = 8;

// The room a control placed at its own size has for its text: from its left
// edge to the next control to its right on the line of its text, or to its
// container's edge.
int room_right(const QWidget* w) {
  const QWidget* parent = w->parentWidget();
  const int mid = w->y() + w->height() / 2;
  int edge = parent->width() - (qobject_cast<const QGroupBox*>(parent) ? kGroupFrame : 0);
  for (const QWidget* s : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (s != w && !s->isHidden() && s->x() > w->x() && s->y() <= mid && mid < s->y() + s->height())
      edge = std::min(edge, s->x() - kTextGap);
  }
  return edge - w->x();
}

// Gives a label or a radio button the font in which the widest of texts
// shows whole in the room to its right. One text: the control takes its
// size for it. Several (a label whose text changes): it takes the whole
// room, so each shows whole when it comes.
void fit_to_room(QWidget* w, const QStringList& texts) {
  const int room = room_right(w);
  // What the control adds to its text: a radio button's mark and the gap
  // after it.
  int extra = 0;
  if (auto* r = qobject_cast<QRadioButton*>(w)) extra = r->sizeHint().width() - QFontMetrics(r->font()).horizontalAdvance(shown(r->text()));
  w->setFont(fitted_all(w->font(), texts, room - extra));
  w->adjustSize();
  if (texts.size() > 1) w->resize(room, w->height());
}

// A group box's caption whole within its frame. The smaller face is the
// caption's alone: the controls inside keep the ones they have.
void fit_caption(QGroupBox* g) {
  const QFont f = fitted(g->font(), shown(g->title()), g->width() - 2 * kCaptionIndent);
  if (f == g->font()) return;
  for (QWidget* c : g->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    QFont own = c->font();
    own.setResolveMask(QFont::AllPropertiesResolved);
    c->setFont(own);
  }
  g->setFont(f);
}

// A push button's font in which each of its captions shows whole.
void fit_button(QPushButton* b, const QStringList& captions) {
  QStyleOptionButton o;
  o.initFrom(b);
  const int room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &o, b).width() - 2 * kTextGap;
  b->setFont(fitted_all(b->font(), captions, room));
}

QColor pen_colour(Pen p) {
  switch (p) {
    case Pen::kBlue: return Qt::blue;
    case Pen::kGreen: return Qt::green;
    case Pen::kAqua: return QColor(0, 255, 255);
    case Pen::kRed: return Qt::red;
  }
  return Qt::white;
}

void draw_items(QPainter& p, const QRect& r, const std::vector<DRAW_ITEM>& items) {
  p.save();
  p.translate(r.topLeft());
  p.setRenderHint(QPainter::Antialiasing);
  for (const DRAW_ITEM& it : items) {
    p.setPen(QPen(pen_colour(it.pen), 2));
    p.setBrush(Qt::NoBrush);
    if (it.circle)
      p.drawEllipse(QPointF(it.x1, it.y1), it.d / 2, it.d / 2);
    else
      p.drawLine(QPointF(it.x1, it.y1), QPointF(it.x2, it.y2));
  }
  p.restore();
}

}  // namespace

main_form::main_form(const GUI_PATHS& paths)
    : paths_(paths), conf_(std::make_shared<CONF_DATA>()), view_(std::make_shared<Window_View>()),
      shared_(std::make_shared<WORKER_SHARED>()) {
  shared_->conf = conf_.get();
  shared_->view = view_.get();
  shared_->connector_program = paths.folder + "Vorta_QX5_connector";
  view_->shared_ = shared_.get();
  view_->Attach(this);
  InitializeComponent();
  Set_Lang_Text();
  Fit_Texts();
}

main_form::~main_form() {
  Stop_Workers();
  view_->Detach();
}

void main_form::InitializeComponent() {
  setFixedSize(787, 672);
  setFont(ui_font(8.25));
  setWindowIcon(Window_Icon());

  server_groupBox = place(this, 12, 10, 457, 58, new QGroupBox);
  label(server_groupBox, 7, 22, "IP address");
  connector_ip_addr_txt = text_box(server_groupBox, 70, 19, 89, 20, "127.0.0.1", 20);
  label(server_groupBox, 165, 22, "IP port");
  connector_ip_port_txt = text_box(server_groupBox, 209, 19, 43, 20, "53452", 5);
  button_connect = place(server_groupBox, 268, 15, 76, 25, new QPushButton);
  button_rescan = place(server_groupBox, 350, 14, 87, 26, new QPushButton);
  button_rescan->setEnabled(false);

  devices_groupBox = place(this, 13, 69, 456, 106, new QGroupBox);
  devices_groupBox->setEnabled(false);
  devices_checkedListBox = place(devices_groupBox, 6, 18, 444, 69, new QListWidget);
  devices_checkedListBox->setFont(fixed_font(8.25));

  configuration_groupBox = place(this, 15, 176, 454, 239, new QGroupBox);
  configuration_groupBox->setEnabled(false);
  connect_by_type_Button = place(configuration_groupBox, 12, 22, 0, 0, new QRadioButton);
  connect_by_MAC_Button = place(configuration_groupBox, 165, 22, 0, 0, new QRadioButton);
  label(configuration_groupBox, 297, 24, "MAC:");
  textBox_MAC = place(configuration_groupBox, 336, 21, 112, 20, new QLineEdit);
  textBox_MAC->setReadOnly(true);
  textBox_MAC->installEventFilter(this);

  radio_groupBox = place(configuration_groupBox, 6, 45, 230, 144, new QGroupBox);
  label4 = label(radio_groupBox, 13, 21, "RF configuration:");
  radioButton_868 = place(radio_groupBox, 16, 37, 0, 0, new QRadioButton);
  radioButton_915 = place(radio_groupBox, 17, 56, 0, 0, new QRadioButton);
  label5 = label(radio_groupBox, 15, 80, "Bluetooth LE :");
  label5->setEnabled(false);
  radioButton_2400 = place(radio_groupBox, 16, 96, 0, 0, new QRadioButton);
  radioButton_2400->setEnabled(false);
  label(radio_groupBox, 15, 124, "Optional channel")->setEnabled(false);
  channels_comboBox = place(radio_groupBox, 111, 121, 114, 21, new QComboBox);
  {
    std::vector<std::string> all;
    for (int band : {863, 902, 2400})
      for (const std::string& c : Channel_List(band)) all.push_back(c);
    fit_combo(channels_comboBox, all);
  }

  auto* ip_box = place(configuration_groupBox, 238, 51, 201, 138, new QGroupBox("IP configuration"));
  label(ip_box, 14, 21, "Main client connection (JSON data)");
  json_ip_text = text_box(ip_box, 17, 37, 89, 20, "127.0.0.1", 20);
  json_port_text = text_box(ip_box, 112, 37, 43, 20, "53450", 5);
  label_client_state = label(ip_box, 18, 72, "                     ");
  label_client_state->setFont(ui_font(8.25, true));
  label_client_state->setStyleSheet("color: green");
  label(ip_box, 15, 96, "Mirroring for 2nd glove");
  mirror_ip_text = text_box(ip_box, 16, 114, 89, 20, "127.0.0.1", 20);
  mirror_port_text = text_box(ip_box, 110, 114, 43, 20, "53451", 5);

  button_config = place(configuration_groupBox, 12, 204, 110, 35, new QPushButton);
  button_launch = place(configuration_groupBox, 128, 204, 168, 35, new QPushButton);
  button_run = place(configuration_groupBox, 302, 204, 146, 35, new QPushButton);

  textBox_info = place(this, 12, 429, 457, 65, new QPlainTextEdit);
  textBox_info->setReadOnly(true);
  textBox_info->setLineWrapMode(QPlainTextEdit::NoWrap);
  // The workers log a line or two every 300 ms while no connector answers:
  // the oldest lines go, so the box (and the memory it holds) stays bounded.
  textBox_info->setMaximumBlockCount(kLogLinesMax);

  panel_glove = place(this, 475, 12, 306, 482, new QWidget);
  panel_glove->setEnabled(false);
  pictureBox_glove = place(panel_glove, 3, 3, 300, 300,
                           new Paint_Box(nullptr, [this](QPainter& p, const QRect& r) { Paint_Glove(p, r); }));
  label_state_glove = label(panel_glove, 4, 308, "State");
  label_state_glove->setFont(ui_font(9.75, true));
  label_info1 = label(panel_glove, 15, 328, "Info");
  label_info2 = label(panel_glove, 15, 344, "Info");
  {
    // The info lines at their widest usual values: signals of three
    // characters, counts of frames and records of four, the field, gravity
    // and a quick movement's acceleration as wide as they get.
    GLOVE_DATA g;
    g.g_rssi = g.h_rssi = -99;
    g.temperature = -10;
    g.v_b = g.v_p = 10;
    g.frames_rx = g.frames_tx = 9999;
    g.m1 = S_VECT{-999, -999, -999};
    g.grv = S_VECT{-9.9, -9.9, -9.9};
    g.lia = S_VECT{-19.9, -19.9, -19.9};
    for (QLabel* l : {label_info1, label_info2}) {
      const QString widest = QString::fromStdString(l == label_info1 ? Info_Line_1(g) : Info_Line_2(g));
      l->setFont(fitted(ui_font(8.25), widest, 290));
      l->setMinimumWidth(290);
    }
  }
  label_battery = label(panel_glove, 8, 362, "Battery :");
  progressBar_battery = place(panel_glove, 84, 360, 202, 18, new QProgressBar);
  progressBar_battery->setRange(0, 100);
  progressBar_battery->setValue(50);
  auto* vibro = place(panel_glove, 3, 384, 300, 95, new QGroupBox("Haptic effects probe"));
  const int vx[7] = {15, 51, 87, 123, 159, 195, 245};
  const int vw[7] = {30, 30, 30, 30, 30, 44, 38};
  const char* const vt[7] = {"Fn", "Fn", "Fn", "Fn", "Fn", "Wrist", "Shld"};
  for (int i = 0; i < 7; ++i) {
    button_vibro[i] = place(vibro, vx[i], 19, vw[i], 30, new QPushButton(vt[i]));
    connect(button_vibro[i], &QPushButton::clicked, this,
            [this, i] { Send_Vibro(conf_.get(), i, comboBox_vibro->currentIndex()); });
  }
  comboBox_vibro = place(vibro, 15, 60, 266, 21, new QComboBox);
  for (const char* e : kVibroEffects) comboBox_vibro->addItem(e);
  fit_combo(comboBox_vibro, std::vector<std::string>(std::begin(kVibroEffects), std::end(kVibroEffects)));

  groupBox_IMU = place(this, 15, 514, 603, 133, new QGroupBox("Glove IMU data"));
  // The sensor table's rows: the header and rows of nine full columns, as
  // wide as so many characters of the fixed-width font.
  size_t columns = 0;
  for (int r = 0; r < 7; ++r) columns = std::max(columns, Sensor_Row(GLOVE_DATA(), r).size());
  const QString widest(static_cast<qsizetype>(columns), QChar('0'));
  const QFont table_font = fitted(fixed_font(8.25), widest, 585);
  for (int i = 0; i < 7; ++i) {
    label_IMU[i] = label(groupBox_IMU, 10, 20 + 16 * i, " - ");
    label_IMU[i]->setFont(table_font);
    label_IMU[i]->setMinimumWidth(585);
  }
  pictureBox_cursor = place(this, 624, 523, 150, 120,
                            new Paint_Box(nullptr, [this](QPainter& p, const QRect& r) { Paint_Cursor(p, r); }));

  auto* strip = place(this, 0, 647, 787, 25, new QWidget);
  toolStripProgressBar1 = place(strip, 2, 3, 300, 19, new QProgressBar);
  toolStripProgressBar1->setTextVisible(false);
  toolStripStatusLabel1 = place(strip, 306, 2, 200, 20, new QLabel);

  connect(button_connect, &QPushButton::clicked, this, &main_form::button_connect_Click);
  connect(button_rescan, &QPushButton::clicked, this, &main_form::button_rescan_Click);
  connect(devices_checkedListBox, &QListWidget::currentRowChanged, this,
          &main_form::devices_checkedListBox_SelectedIndexChanged);
  connect(devices_checkedListBox, &QListWidget::itemDoubleClicked, this, [this] {
    if (button_launch->isEnabled() && configuration_groupBox->isEnabled()) button_launch_Click();
  });
  connect(radioButton_868, &QRadioButton::toggled, this, [this](bool on) {
    if (on) band_Changed(863, true);
  });
  connect(radioButton_915, &QRadioButton::toggled, this, [this](bool on) {
    if (on) band_Changed(902, false);
  });
  connect(radioButton_2400, &QRadioButton::toggled, this, [this](bool on) {
    if (on) band_Changed(2400, false);
  });
  connect(channels_comboBox, &QComboBox::currentIndexChanged, this, &main_form::channels_comboBox_SelectedIndexChanged);
  connect(json_ip_text, &QLineEdit::textChanged, this, &main_form::json_ip_text_TextChanged);
  connect(json_ip_text, &QLineEdit::editingFinished, this, &main_form::json_ip_text_EditingFinished);
  connect(json_port_text, &QLineEdit::textChanged, this, &main_form::json_port_text_TextChanged);
  connect(button_config, &QPushButton::clicked, this, &main_form::button_config_Click);
  connect(button_launch, &QPushButton::clicked, this, &main_form::button_launch_Click);
  connect(button_run, &QPushButton::clicked, this, &main_form::button_run_Click);
  connect_by_MAC_Button->setChecked(true);
  {
    const QSignalBlocker b(radioButton_868);
    radioButton_868->setChecked(true);
  }
  // The channel list stays empty until a scan, a selection or a band choice
  // fills it.

  // Each button gets its colour by itself: a style sheet on the window would
  // keep the window's font from the controls inside its group boxes.
  for (QPushButton* b : findChildren<QPushButton*>()) b->setStyleSheet("background-color: #a0a0a0;");
}

// The layout's pixels were drawn for narrow faces; a desktop that has only
// wider ones still shows every text whole: each control gets the font in
// which the widest text it shows fits the room it has.
void main_form::Fit_Texts() {
  for (QGroupBox* g : findChildren<QGroupBox*>()) fit_caption(g);
  // Texts that change: the widest each label shows.
  QStringList states = {label_state_glove->text()};
  for (const char* t : kGloveStates) states << t;
  const std::map<QLabel*, QStringList> changing = {
      {label_state_glove, states},
      {label_client_state, {Client_Caption(true), Client_Caption(false)}},
      {label_battery, {"Battery :", "Battery : 100%"}},
  };
  for (const auto& [l, texts] : changing) fit_to_room(l, texts);
  // The info lines, the sensor rows and the status label have fonts and
  // widths of their own.
  const std::vector<QLabel*> own = {label_info1, label_info2, toolStripStatusLabel1, label_IMU[0], label_IMU[1],
                                    label_IMU[2], label_IMU[3], label_IMU[4], label_IMU[5], label_IMU[6]};
  for (QLabel* l : findChildren<QLabel*>()) {
    if (!changing.count(l) && std::find(own.begin(), own.end(), l) == own.end() && !l->text().trimmed().isEmpty())
      fit_to_room(l, {l->text()});
  }
  for (QRadioButton* r : findChildren<QRadioButton*>()) fit_to_room(r, {r->text()});
  toolStripStatusLabel1->setFont(
      fitted_all(toolStripStatusLabel1->font(), {"Scanning...", "Scanned", "No QX5 devices found"}, toolStripStatusLabel1->width()));

  fit_button(button_connect, {Connect_Caption(kStateConnect), Connect_Caption(kStateConnecting), Connect_Caption(kStateDisconnect)});
  fit_button(button_rescan, {Rescan_Caption(kStateRescan), Rescan_Caption(kStateScanning)});
  fit_button(button_launch, {Launch_Caption(false), Launch_Caption(true)});
  fit_button(button_run, {Run_Caption(false), Run_Caption(true)});
  for (QPushButton* b : {button_config, button_vibro[0], button_vibro[1], button_vibro[2], button_vibro[3], button_vibro[4],
                         button_vibro[5], button_vibro[6]})
    fit_button(b, {b->text()});

  // Any address shows whole in the MAC box: six pairs of each hexadecimal
  // digit, the widest of them included.
  QStringList addresses;
  for (const QChar c : QString("0123456789ABCDEF")) {
    QStringList pairs;
    for (int i = 0; i < 6; ++i) pairs << QString(2, c);
    addresses << pairs.join(':');
  }
  textBox_MAC->setFont(fitted_all(textBox_MAC->font(), addresses, textBox_MAC->width() - kBoxFrames));

  // The device list: a line of a glove with the widest usual values whole.
  CONF_DATA::DEVICE d;
  copy_text(d.name, "QX5_R0");
  copy_text(d.src, "C0:FF:EE:00:00:10");
  d.rssi = -100;
  d.battery = 100;
  d.fw = 0x103;
  d.adapter = 31;
  char line[100];
  Device_Line(d, 0, line, sizeof line);
  devices_checkedListBox->setFont(fitted(devices_checkedListBox->font(), line, devices_checkedListBox->width() - kBoxFrames));
}

void main_form::Set_Lang_Text() {
  setWindowTitle("Vorta QX5 easy configurator. v 1.20 09-Apr-2024");
  server_groupBox->setTitle("QX5 connector");
  button_connect->setText("Connect");
  button_rescan->setText("Rescan");
  devices_groupBox->setTitle("Available devices && connection types");
  configuration_groupBox->setTitle("Configuration parameters");
  connect_by_type_Button->setText("connect by type");
  connect_by_MAC_Button->setText("connect by MAC");
  radio_groupBox->setTitle("Main frequency && channel");
  radioButton_868->setText("863 - 868 MHz, 2-GFSK (EU)");
  radioButton_915->setText("902 - 928 MHz, 2-GFSK (USA)");
  radioButton_2400->setText("BLE 4.2");
  button_config->setText("Save config file");
  button_launch->setText(Launch_Caption(false));
  button_run->setText(Run_Caption(false));
  for (QAbstractButton* b : {static_cast<QAbstractButton*>(connect_by_type_Button), static_cast<QAbstractButton*>(connect_by_MAC_Button),
                             static_cast<QAbstractButton*>(radioButton_868), static_cast<QAbstractButton*>(radioButton_915),
                             static_cast<QAbstractButton*>(radioButton_2400)})
    b->adjustSize();
}

bool main_form::Start() {
  // Port 0 and no address reuse: each socket is this program's alone.
  for (int* s : {&conf_->sock_connector, &conf_->sock_client}) {
    *s = net_socket(kSockUdp);
    if (*s < 0 || net_bind(*s, 0, 0) != 0) return false;
  }
  WORKER_SHARED* w = shared_.get();
  // The workers hold the shared records too, so nothing they use is freed
  // while one of them still runs.
  auto keep = std::make_shared<std::tuple<std::shared_ptr<WORKER_SHARED>, std::shared_ptr<CONF_DATA>,
                                          std::shared_ptr<Window_View>>>(shared_, conf_, view_);
  workers_[0] = std::thread([w, keep] { Thread_UDP(w); });
  workers_[1] = std::thread([w, keep] { Thread_UDP_Cln(w); });
  started_ = true;
  return true;
}

void main_form::Stop_Workers() {
  if (stopped_) return;
  stopped_ = true;
  if (!started_) {
    net_close(&conf_->sock_connector);
    net_close(&conf_->sock_client);
    return;
  }
  shared_->Stop();
  const bool ended = shared_->Wait_Workers(1500);
  for (std::thread& t : workers_) {
    if (ended)
      t.join();
    else
      t.detach();  // it holds the records itself and ends with the program
  }
  if (ended) {
    net_close(&conf_->sock_connector);
    net_close(&conf_->sock_client);
  }
}

void main_form::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (shown_) return;
  shown_ = true;
  Set_Lang_Text();
  button_connect_Click();
}

void main_form::paintEvent(QPaintEvent* e) {
  json_ip_text_TextChanged();
  json_port_text_TextChanged();
  QWidget::paintEvent(e);
}

void main_form::closeEvent(QCloseEvent* e) {
  for (const QPointer<QMessageBox>& b : boxes_)
    if (b) b->close();
  Stop_Workers();
  e->accept();
}

bool main_form::eventFilter(QObject* o, QEvent* e) {
  if (o == textBox_MAC && (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick))
    textBox_MAC_Click();
  return QWidget::eventFilter(o, e);
}

void main_form::Log(const QString& text) {
  textBox_info->moveCursor(QTextCursor::End);
  QString t = text;
  t.replace("\r\n", "\n");
  textBox_info->insertPlainText(t);
  textBox_info->moveCursor(QTextCursor::End);
}

void main_form::Message_Box(const QString& text, const QString& title, std::shared_ptr<std::atomic<bool>> done) {
  message_log << text;
  auto* box = new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, box, [done] {
    if (done) done->store(true);
  });
  boxes_ << box;
  box->open();
}

void main_form::button_connect_Click() {
  const int state = Press_Connect(shared_.get(), connector_ip_addr_txt->text().toLatin1().toStdString(),
                                  atoi_c(connector_ip_port_txt->text().toLatin1().constData()));
  button_connect->setText(Connect_Caption(state));
  if (state == kStateConnect) {
    button_rescan->setEnabled(false);
    devices_groupBox->setEnabled(false);
  }
}

void main_form::button_rescan_Click() {
  if (shared_->rescan_state.load() != kStateRescan) return;
  shared_->rescan_state = kStateScanning;
  button_rescan->setText(Rescan_Caption(kStateScanning));
  button_rescan->setEnabled(false);
}

void main_form::devices_checkedListBox_SelectedIndexChanged() {
  const int i = devices_checkedListBox->currentRow();
  CONF_DATA::DEVICE d;
  bool band_868;
  {
    Conf_Guard g(conf_->conf_mutex);
    if (i < 0 || i >= conf_->device_count) return;
    d = conf_->devices[i];
    band_868 = conf_->band_868;
  }
  if (d.ble) {
    if (!label5->isEnabled()) {
      label4->setEnabled(false);
      for (QRadioButton* b : {radioButton_868, radioButton_915}) {
        b->setEnabled(false);
        b->setAutoExclusive(false);
        b->setChecked(false);
        b->setAutoExclusive(true);
      }
      label5->setEnabled(true);
      radioButton_2400->setEnabled(true);
      radioButton_2400->setChecked(true);
      channels_comboBox->setEnabled(false);
    }
  } else if (!label4->isEnabled()) {
    label4->setEnabled(true);
    radioButton_868->setEnabled(true);
    radioButton_915->setEnabled(true);
    (band_868 ? radioButton_868 : radioButton_915)->setChecked(true);
    label5->setEnabled(false);
    radioButton_2400->setEnabled(false);
    radioButton_2400->setAutoExclusive(false);
    radioButton_2400->setChecked(false);
    radioButton_2400->setAutoExclusive(true);
    channels_comboBox->setEnabled(true);
  }
  configuration_groupBox->setEnabled(true);
  {
    Conf_Guard g(conf_->conf_mutex);
    conf_->selected_device = i;
  }
  radio_groupBox->setEnabled(d.rssi < 0);
  Log(QString("Selected %1\r\n").arg(d.src));
  textBox_MAC->setText(d.src);
  if (d.type == 1) {
    json_port_text->setText("53451");
    mirror_port_text->setText("53450");
  } else if (d.type == 2) {
    json_port_text->setText("53450");
    mirror_port_text->setText("53451");
  }
  Reset_Channels();
}

void main_form::band_Changed(int band, bool is_868) {
  {
    Conf_Guard g(conf_->conf_mutex);
    conf_->band = band;
    if (band != 2400) conf_->band_868 = is_868;
  }
  Reset_Channels();
}

void main_form::channels_comboBox_SelectedIndexChanged(int index) {
  if (index < 0 || index > 254) return;
  Conf_Guard g(conf_->conf_mutex);
  conf_->channel_1 = index;
  conf_->channel_2 = index;
}

void main_form::Reset_Channels() {
  int band, type = 0, last;
  {
    Conf_Guard g(conf_->conf_mutex);
    band = conf_->band;
    if (conf_->selected_device >= 0 && conf_->selected_device < conf_->device_count)
      type = conf_->devices[conf_->selected_device].type;
    last = conf_->last_channel;
  }
  const std::vector<std::string> list = Channel_List(band);
  {
    const QSignalBlocker b(channels_comboBox);
    channels_comboBox->clear();
    for (const std::string& s : list) channels_comboBox->addItem(QString::fromStdString(s));
    channels_comboBox->setCurrentIndex(-1);
  }
  if (type == 1 || type == 2) {
    Conf_Guard g(conf_->conf_mutex);
    conf_->channel_1 = conf_->channel_2 = 4;
    return;
  }
  {
    Conf_Guard g(conf_->conf_mutex);
    conf_->channel_1 = conf_->channel_2 = 0;
  }
  const int pick = Pick_Channel(static_cast<int>(list.size()), &last, wall_seconds());
  {
    Conf_Guard g(conf_->conf_mutex);
    conf_->last_channel = last;
  }
  channels_comboBox->setCurrentIndex(pick);
}

void main_form::json_ip_text_TextChanged() {
  // While the box is typed in, only a whole dotted address is taken; a host
  // name is looked up once the box is left (json_ip_text_EditingFinished).
  uint32_t ip = 0;
  if (!dotted_ipv4(json_ip_text->text().toLatin1().constData(), &ip)) return;
  Conf_Guard g(conf_->conf_mutex);
  conf_->json_ip = ip;
}

void main_form::json_ip_text_EditingFinished() {
  // A host name is looked up on a thread of its own, so that a resolver
  // that does not answer never freezes the window; the answer is taken on
  // the window's thread while the box still holds the text looked up.
  const std::string typed = json_ip_text->text().toLatin1().toStdString();
  std::shared_ptr<Window_View> view = view_;
  std::thread([view, typed] {
    uint32_t ip = 0;
    const std::string refused = Address_Refusal("Instance address", typed, &ip, kWorkerLookupMs);
    view->Run_On_Window([typed, ip, refused](main_form* f) {
      if (f->json_ip_text->text().toLatin1().toStdString() != typed) return;
      if (!refused.empty()) {
        f->Log(QString::fromStdString(refused + "\r\n"));
        return;
      }
      Conf_Guard g(f->conf_->conf_mutex);
      f->conf_->json_ip = ip;
    });
  }).detach();
}

void main_form::json_port_text_TextChanged() {
  const int port = atoi_c(json_port_text->text().toLatin1().constData());
  Conf_Guard g(conf_->conf_mutex);
  conf_->json_port = port;
}

int main_form::Save_Config(bool rewrite) {
  SAVE_CHOICES c;
  c.connect_by_type = connect_by_type_Button->isChecked();
  c.connect_by_mac = connect_by_MAC_Button->isChecked();
  c.connector_ip = connector_ip_addr_txt->text().toStdString();
  c.connector_port = connector_ip_port_txt->text().toStdString();
  c.json_ip = json_ip_text->text().toStdString();
  c.json_port = json_port_text->text().toStdString();
  const SAVE_RESULT r = ::Save_Config(conf_.get(), c, paths_, rewrite);
  for (const std::string& l : r.log) Log(QString::fromStdString(l));
  if (!r.error.empty()) Message_Box(QString::fromStdString(r.error), "Error", nullptr);
  return r.status;
}

void main_form::button_config_Click() { Save_Config(true); }

void main_form::Launch(bool rewrite) {
  // Nothing is started on a configuration that was not written.
  if (Save_Config(rewrite) != 1) return;
  std::string path;
  {
    Conf_Guard g(conf_->conf_mutex);
    path = conf_->config_path;
  }
  const std::string args = "/ini=" + path;
  // Half a second for an instance already on the address to answer, without
  // holding up the window.
  QTimer::singleShot(500, this, [this, args] {
    if (conf_->client_active.load() != 0) {
      Log("Client is already active\r\n");
      Message_Box("Can't launch Vorta_QX5_processing - ip/port is busy by another client. Close it first.",
                  "Information", nullptr);
      return;
    }
    Log(QString::fromStdString("Launch \"Vorta_QX5_processing " + args + "\"\r\n"));
    if (!program_start(paths_.folder + "Vorta_QX5_processing", {args})) {
      Log("Launch failed\r\n");
      Message_Box("Can't launch Vorta_QX5_processing", "Information", nullptr);
    }
  });
}

void main_form::button_launch_Click() {
  if (button_launch->text() == "Disconnect glove") {
    Send_Exit(conf_.get());
    return;
  }
  Launch(true);
}

void main_form::button_run_Click() {
  if (button_run->text() == "Recalibrate") {
    Send_Recalibrate(conf_.get());
    return;
  }
  Launch(false);
}

bool main_form::Clipboard_Take(const QString& text) {
  QClipboard* c = QApplication::clipboard();
  c->setText(text);
  // Whether it took the text shows in what it holds now: another program
  // may keep the clipboard, or there may be none.
  return c->text() == text;
}

void main_form::textBox_MAC_Click() {
  const QString text = textBox_MAC->text().left(103);
  if (put_on_clipboard(text)) Log("Address " + text + " copied to clipboard\r\n");
}

void main_form::Paint_Glove(QPainter& p, const QRect& r) {
  GLOVE_DATA g;
  {
    Conf_Guard lock(conf_->conf_mutex);
    g = conf_->glove;
  }
  const std::vector<DRAW_ITEM> items = Glove_View(g, conf_->client_active.load(), r.width(), r.height());
  if (items.empty()) {
    p.drawPixmap(r, Glove_Picture(picture_));
    return;
  }
  p.fillRect(r, Qt::black);
  draw_items(p, r, items);
}

void main_form::Paint_Cursor(QPainter& p, const QRect& r) {
  std::vector<DRAW_ITEM> items;
  {
    Conf_Guard lock(conf_->conf_mutex);
    items = Trail_View(&conf_->glove, r.width(), r.height());
  }
  p.fillRect(r, Qt::black);
  draw_items(p, r, items);
}
