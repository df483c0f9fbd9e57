/*
 * Main window of the instrument configuration tool. It builds the menus, the four tabs and the
 * field controls, and forwards every user action to the InstrumentEditor member, which owns the
 * table model and the data. After each editor call, syncAfterEditor copies the path, enabled
 * state, add mode, group list and current row back into the controls, and AboutPrib shows the
 * current instrument's fields. Two flags stop feedback loops: loading_ makes change signals from
 * the controls do nothing while code fills them, and syncing_ stops a selection made by code from
 * being taken as the user's choice.
 */
#include "config_tool/TFOPCS.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace tav::settool {

namespace {

// The captions are Cyrillic literals in UTF-8, so they are converted as UTF-8 rather than Latin-1.
QString u(const char* text) {
    return QString::fromUtf8(text);
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Sets the object name and returns the same pointer, so a widget can be created, named and stored
// in one expression.
template <typename W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QSpinBox* spin(const char* name, SpinRange range) {
    auto* s = named(new QSpinBox, name);
    s->setRange(range.minimum, range.maximum);
    s->setSingleStep(range.step);
    return s;
}

QComboBox* list(const char* name, const std::vector<std::string>& items, bool editable) {
    auto* c = named(new QComboBox, name);
    c->setEditable(editable);
    for (const auto& item : items) {
        c->addItem(q(item));
    }
    return c;
}

// An editable box takes any text. A fixed list selects the matching item, and a text that is not
// in the list gives index -1, which leaves the box showing no item.
void chooseText(QComboBox* combo, const std::string& text) {
    if (combo->isEditable()) {
        combo->setEditText(q(text));
    } else {
        combo->setCurrentIndex(combo->findText(q(text)));
    }
}

}  // namespace

// A spin box whose text was cleared reports its minimum instead of its last value. For example, an
// emptied SENumPrib gives 1, the minimum of kPrNumRange.
int spinValue(const QSpinBox* s) {
    return s->cleanText().trimmed().isEmpty() ? s->minimum() : s->value();
}

TFOPCS::TFOPCS(Prompts& prompts, std::string dataDir, std::vector<std::string> ports,
               bool loadModem, std::chrono::milliseconds busyTimeout, QWidget* parent)
    : QMainWindow(parent), editor_(prompts, std::move(dataDir), busyTimeout) {
    setObjectName("TFOPCS");
    setWindowTitle(u(InstrumentEditor::kWindowCaption));
    // The editor gets this window as its view before anything is built or loaded.
    editor_.setView(this);
    // The editor's printTable calls this chooser, which returns true only when the print dialog is
    // accepted.
    printerChooser_ = [this](QPrinter& printer) {
        // Qt's print dialog offers printing to a PDF file next to the system's printers.
        QPrintDialog dialog(&printer, this);
        return dialog.exec() == QDialog::Accepted;
    };
    buildWindow(ports);
    // With loadModem false, no modem settings are read and no remembered database is opened, so
    // the controls show the editor's starting state.
    if (loadModem) {
        editor_.loadModemSettings();
        editor_.openRememberedDatabase();
    }
    // The modem controls are filled before connectFieldControls, so filling them sends nothing
    // back to the editor.
    showModemFields(editor_.modemFields());
    connectFieldControls();
    syncAfterEditor();
    AboutPrib();
    PageC->setCurrentWidget(TabS1);
}

// editor_, which owns the model, is destroyed before the QMainWindow base deletes the grid as a
// child widget. Detaching the model first keeps the grid from pointing at a model that no longer
// exists.
TFOPCS::~TFOPCS() {
    DBGrid1->setModel(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Building the window

void TFOPCS::buildWindow(const std::vector<std::string>& ports) {
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);

    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(new QLabel(u("Путь к базе данных")));
    EPutDB = named(new QLineEdit, "EPutDB");
    pathRow->addWidget(EPutDB, 1);
    BEPutDB = named(new QToolButton, "BEPutDB");
    BEPutDB->setText("...");
    BEPutDB->setToolTip(u("Указать путь"));
    pathRow->addWidget(BEPutDB);
    SBOpen = named(new QToolButton, "SBOpen");
    SBOpen->setToolTip(u("Открыть таблицу настроек"));
    // The button stays hidden. Pressing Return in EPutDB still runs SBOpenClick (see the
    // connection below).
    SBOpen->setVisible(false);
    pathRow->addWidget(SBOpen);
    layout->addLayout(pathRow);

    ASav = named(new QAction(u("Сохранить"), this), "ASav");
    ASav->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    AF2Ex = named(new QAction(u("Закрыть"), this), "AF2Ex");
    AF2Ex->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
    AF2Ex->setToolTip(
        u("Закрыть настройку системы сбора \nданных без предварительного "
          "сохранения\nвнесенных изменений."));
    AADDp = named(new QAction(u("Добавить прибор"), this), "AADDp");
    AADDp->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F1));
    ASubP = named(new QAction(u("Удалить прибор"), this), "ASubP");
    ASubP->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F2));
    NCrtDb = named(new QAction(u("Создать базу данных"), this), "NCrtDb");
    N2 = named(new QAction(u("Распечатка таблицы настроек"), this), "N2");
    NExit = named(new QAction(u("Выход"), this), "NExit");

    QMenu* file = menuBar()->addMenu(u("&Файл"));
    file->addAction(ASav);
    file->addAction(AF2Ex);
    QMenu* commands = menuBar()->addMenu(u("К&оманды"));
    commands->addAction(AADDp);
    commands->addAction(ASubP);
    commands->addAction(NCrtDb);
    QMenu* service = menuBar()->addMenu(u("Се&рвис"));
    service->addAction(N2);
    menuBar()->addAction(NExit);

    PageC = named(new QTabWidget, "PageC");
    TabS1 = named(new QWidget, "TabS1");
    auto* tab1 = new QVBoxLayout(TabS1);
    DBGrid1 = named(new QTableView, "DBGrid1");
    DBGrid1->setModel(&editor_.model());
    // The grid is read-only. Edits reach the table only through the field controls on TabS2 and
    // TabS3 and editor_.changeField.
    DBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    DBGrid1->horizontalHeader()->setSectionsClickable(true);
    tab1->addWidget(DBGrid1, 1);
    auto* tab1Buttons = new QHBoxLayout;
    auto* addButton = named(new QToolButton, "BAddP");
    addButton->setDefaultAction(AADDp);
    auto* subButton = named(new QToolButton, "BSubP");
    subButton->setDefaultAction(ASubP);
    tab1Buttons->addWidget(addButton);
    tab1Buttons->addWidget(subButton);
    tab1Buttons->addStretch(1);
    tab1->addLayout(tab1Buttons);

    TabS2 = buildInstrumentPage();
    TabS3 = buildPortPage(ports);
    TabS4 = named(new QWidget, "TabS4");
    PageC->addTab(TabS1, u("Таблица приборов"));
    PageC->addTab(TabS2, u("     Вычислитель     "));
    PageC->addTab(TabS3, u("Модем и СОМ-порт"));
    PageC->addTab(TabS4, u("Общие настройки"));
    layout->addWidget(PageC, 1);

    auto* saveRow = new QHBoxLayout;
    saveRow->addStretch(1);
    BSave = named(new QPushButton(u("Сохранить")), "BSave");
    saveRow->addWidget(BSave);
    layout->addLayout(saveRow);
    setCentralWidget(central);

    connect(ASav, &QAction::triggered, this, [this] { SaveChengExecute(); });
    // The button triggers the action, so the button, the menu item and Ctrl+S all run
    // SaveChengExecute.
    connect(BSave, &QPushButton::clicked, ASav, &QAction::trigger);
    connect(AF2Ex, &QAction::triggered, this, [this] { Frm2CloseExecute(); });
    connect(AADDp, &QAction::triggered, this, [this] { ADDPrExecute(); });
    connect(ASubP, &QAction::triggered, this, [this] { SubPrExecute(); });
    connect(NCrtDb, &QAction::triggered, this, [this] { NCrtDbClick(); });
    connect(N2, &QAction::triggered, this, [this] { N2Click(); });
    connect(NExit, &QAction::triggered, this, [this] { NExitClick(); });
    connect(BEPutDB, &QToolButton::clicked, this, [this] { BEPutDBClick(); });
    connect(SBOpen, &QToolButton::clicked, this, [this] { SBOpenClick(); });
    connect(EPutDB, &QLineEdit::returnPressed, this, [this] { SBOpenClick(); });
    connect(BApplay, &QPushButton::clicked, this, [this] { BApplayClick(); });
    connect(BCanc, &QPushButton::clicked, this, [this] { BCancClick(); });
    connect(BAddGr, &QToolButton::clicked, this, [this] { BAddGrClick(); });
    connect(DBGrid1->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { DBGrid1TitleClick(column); });
    connect(DBGrid1, &QTableView::doubleClicked, this, [this] { DblKPrib(); });
    // selectCurrentRow sets the current index itself, so syncing_ makes this handler skip those
    // changes and react only to the user's own row changes.
    connect(DBGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (syncing_) {
                    return;
                }
                editor_.setCurrentRow(current.row());
                selectCurrentRow();
                AboutPrib();
            });
    // After the model is reset (by a reload or a sort), column 0 is hidden again and the editor's
    // current row is selected again, because the reset clears the grid's selection.
    connect(&editor_.model(), &QAbstractItemModel::modelReset, this, [this] {
        DBGrid1->setColumnHidden(0, true);
        selectCurrentRow();
    });
    // Opening the instrument or port tab refreshes the controls from the current row. AboutPrib
    // does nothing in add mode, so the values typed for a new instrument survive.
    connect(PageC, &QTabWidget::currentChanged, this, [this](int index) {
        if (index == PageC->indexOf(TabS2) || index == PageC->indexOf(TabS3)) {
            AboutPrib();
        }
    });
}

QWidget* TFOPCS::buildInstrumentPage() {
    auto* page = named(new QWidget, "TabS2");
    auto* form = new QFormLayout(page);

    // The group box starts empty; syncGroupList fills it from the editor's group list.
    CBGroup = list("CBGroup", {}, true);
    CBGroup->lineEdit()->setMaxLength(kNameMaxLength);
    CBGroup->setToolTip(u("Введите название новой группы или выберите уже существующую"));
    BAddGr = named(new QToolButton, "BAddGr");
    BAddGr->setText("+");
    auto* groupRow = new QHBoxLayout;
    groupRow->addWidget(CBGroup, 1);
    groupRow->addWidget(BAddGr);
    form->addRow(u("Находится в группе"), groupRow);

    EPribName = named(new QLineEdit, "EPribName");
    EPribName->setMaxLength(kNameMaxLength);
    form->addRow(u("Прибор"), EPribName);
    SENumPrib = spin("SENumPrib", kPrNumRange);
    form->addRow(u("Номер"), SENumPrib);
    CBTipPrib = list("CBTipPrib", instrumentModels(), false);
    form->addRow(u("Тип прибора"), CBTipPrib);
    CBTipConn = list("CBTipConn", connectionKinds(), false);
    form->addRow(u("Способ подключения"), CBTipConn);
    SEUNum = spin("SEUNum", kBranchRange);
    form->addRow(u("Номер ветки (Group) "), SEUNum);
    CBxMod = named(new QCheckBox(u("Для установки связи используется модем ")), "CBxMod");
    form->addRow(CBxMod);
    SEKolOpr = spin("SEKolOpr", kKolPRange);
    form->addRow(u("Количество попыток установки связи"), SEKolOpr);
    SEKZad = spin("SEKZad", kTimeKmRange);
    form->addRow(u("Время на выполнение команды, с"), SEKZad);
    SEZWriteB = spin("SEZWriteB", kZWriteBRange);
    form->addRow(u("Посылка байт, мс"), SEZWriteB);
    SEZReadB = spin("SEZReadB", kZReadBRange);
    form->addRow(u("Прием байт, с"), SEZReadB);

    auto* buttons = new QHBoxLayout;
    BApplay = named(new QPushButton(u("Принять...")), "BApplay");
    BCanc = named(new QPushButton(u("Отменить")), "BCanc");
    buttons->addStretch(1);
    buttons->addWidget(BApplay);
    buttons->addWidget(BCanc);
    form->addRow(buttons);
    // Apply and Cancel are visible only in add mode, through setAddModeVisible.
    BApplay->setVisible(false);
    BCanc->setVisible(false);
    return page;
}

QWidget* TFOPCS::buildPortPage(const std::vector<std::string>& ports) {
    auto* page = named(new QWidget, "TabS3");
    auto* columns = new QHBoxLayout(page);

    auto* portBox = new QGroupBox(u("СОМ-порт"));
    auto* portForm = new QFormLayout(portBox);
    CBPort = list("CBPort", ports, true);
    if (!ports.empty()) {
        CBPort->setCurrentIndex(0);
    }
    portForm->addRow(u("Порт:"), CBPort);
    CBSkor = list("CBSkor", baudRates(), false);
    portForm->addRow(u("Скорость:"), CBSkor);
    CBStopB = list("CBStopB", stopBitChoices(), false);
    portForm->addRow(u("Стоповые биты:"), CBStopB);
    CBDataB = list("CBDataB", dataBitChoices(), false);
    portForm->addRow(u("Биты данных:"), CBDataB);
    CBKontrol = list("CBKontrol", flowControls(), false);
    portForm->addRow(u("Контроль:"), CBKontrol);
    CBParity = list("CBParity", parityChoices(), false);
    portForm->addRow(u("Четность:"), CBParity);
    auto* rsBox = named(new QGroupBox(u("Тип линии")), "RGTipPBox");
    auto* rsLayout = new QHBoxLayout(rsBox);
    // Each button's id equals its index in lineTypes(). The idClicked handler and shownFields rely
    // on this to turn an id back into the line type text.
    RGTipP = new QButtonGroup(this);
    RGTipP->setObjectName("RGTipP");
    for (std::size_t i = 0; i < lineTypes().size(); ++i) {
        auto* b = new QRadioButton(q(lineTypes()[i]));
        RGTipP->addButton(b, static_cast<int>(i));
        rsLayout->addWidget(b);
    }
    portForm->addRow(rsBox);
    ETnum = named(new QLineEdit, "ETnum");
    portForm->addRow(u("Телефон"), ETnum);
    columns->addWidget(portBox, 1);

    auto* modemBox = new QGroupBox(u("Модем"));
    auto* modemForm = new QFormLayout(modemBox);
    EMStr1 = named(new QLineEdit, "EMStr1");
    modemForm->addRow(u("Строки инициализации модема 1"), EMStr1);
    EMStr2 = named(new QLineEdit, "EMStr2");
    modemForm->addRow(u("Строки инициализации модема 2"), EMStr2);
    CBInit2 = named(new QCheckBox(u("Использовать...")), "CBInit2");
    modemForm->addRow(CBInit2);
    auto* dialBox = named(new QGroupBox, "RGTipZvBox");
    auto* dialLayout = new QVBoxLayout(dialBox);
    RGTipZv = new QButtonGroup(this);
    RGTipZv->setObjectName("RGTipZv");
    auto* pulse = new QRadioButton(u("Импульсный набор"));
    auto* tone = new QRadioButton(u("Тональный набор"));
    // Id 0 is pulse dialling and id 1 is tone dialling. shownModemFields and showModemFields both
    // map tone to id 1.
    RGTipZv->addButton(pulse, 0);
    RGTipZv->addButton(tone, 1);
    dialLayout->addWidget(pulse);
    dialLayout->addWidget(tone);
    modemForm->addRow(dialBox);
    SECD = spin("SECD", kCarrierRange);
    modemForm->addRow(u("Ожидание CD, c"), SECD);
    SEKPop = spin("SEKPop", kModemAttemptsRange);
    modemForm->addRow(u("Количество попыток"), SEKPop);
    columns->addWidget(modemBox, 1);

    // The values shown before any instrument is.
    InstrumentFields initial;
    // The first listed port is offered at the start. With no ports found, the port text is empty.
    initial.pNum = ports.empty() ? std::string() : ports.front();
    loading_ = true;
    showFields(initial);
    loading_ = false;
    return page;
}

void TFOPCS::connectFieldControls() {
    // Each helper connects one control to fieldChanged with its column. Line edits and list boxes
    // send text, and spin boxes send spinValue.
    auto onText = [this](QLineEdit* edit, Column column) {
        connect(edit, &QLineEdit::textChanged, this,
                [this, column](const QString& text) { fieldChanged(column, text); });
    };
    auto onSpin = [this](QSpinBox* s, Column column) {
        // textChanged is used instead of valueChanged so that clearing the text is also reported,
        // as the minimum that spinValue returns.
        connect(s, &QSpinBox::textChanged, this,
                [this, s, column] { fieldChanged(column, spinValue(s)); });
    };
    auto onList = [this](QComboBox* c, Column column) {
        // An editable box reports typed text through editTextChanged. A fixed list reports only a
        // change of item.
        if (c->isEditable()) {
            connect(c, &QComboBox::editTextChanged, this,
                    [this, column](const QString& text) { fieldChanged(column, text); });
        } else {
            connect(c, &QComboBox::currentTextChanged, this,
                    [this, column](const QString& text) { fieldChanged(column, text); });
        }
    };
    onList(CBGroup, Column::GrName);
    onText(EPribName, Column::PrName);
    onSpin(SENumPrib, Column::PrNum);
    onList(CBTipPrib, Column::PrTip);
    onList(CBTipConn, Column::SpConn);
    onSpin(SEUNum, Column::Branch);
    connect(CBxMod, &QCheckBox::toggled, this,
            [this](bool on) { fieldChanged(Column::UModem, on ? 1 : 0); });
    onText(ETnum, Column::Telef);
    onSpin(SEKolOpr, Column::KolP);
    onList(CBPort, Column::PNum);
    onList(CBSkor, Column::PSkor);
    onList(CBStopB, Column::PStB);
    onList(CBDataB, Column::PBiD);
    onList(CBKontrol, Column::PKontr);
    onList(CBParity, Column::PEvents);
    // The RSTip column stores the line type text, not the button id.
    connect(RGTipP, &QButtonGroup::idClicked, this, [this](int id) {
        fieldChanged(Column::RSTip, q(lineTypes().at(static_cast<std::size_t>(id))));
    });
    onSpin(SEKZad, Column::TimeKm);
    onSpin(SEZWriteB, Column::ZWriteB);
    onSpin(SEZReadB, Column::ZReadB);
    // activated fires only when the user picks an item, not when showFields selects one, so
    // showing a stored instrument keeps its byte delay. A model whose text contains "913" sets 10
    // ms, and that change reaches the editor through SEZWriteB's textChanged.
    connect(CBTipPrib, &QComboBox::activated, this, [this] {
        SEZWriteB->setValue(byteDelayForModel(CBTipPrib->currentText().toStdString()));
    });

    // Any change in a modem control sends the whole set of modem fields, read again by
    // shownModemFields.
    connect(EMStr1, &QLineEdit::textChanged, this, [this] { modemChanged(); });
    connect(EMStr2, &QLineEdit::textChanged, this, [this] { modemChanged(); });
    connect(CBInit2, &QCheckBox::toggled, this, [this] { modemChanged(); });
    connect(RGTipZv, &QButtonGroup::idClicked, this, [this] { modemChanged(); });
    connect(SECD, &QSpinBox::textChanged, this, [this] { modemChanged(); });
    connect(SEKPop, &QSpinBox::textChanged, this, [this] { modemChanged(); });

    // Key filters: "_" is reserved in names; the list controls take their values from the
    // lists only.
    // The keyboard reaches an editable combo box itself, which hands the keys to its line edit
    // directly (past any filter of the line edit): the box is filtered as well.
    EPribName->installEventFilter(this);
    // CBGroup is filtered at both levels because, as the comment above explains, keys reach the
    // box before its line edit.
    CBGroup->installEventFilter(this);
    CBGroup->lineEdit()->installEventFilter(this);
    for (QComboBox* c : {CBTipPrib, CBTipConn, CBSkor, CBStopB, CBDataB, CBParity, CBKontrol}) {
        c->installEventFilter(this);
    }
}

// ---------------------------------------------------------------------------------------------
// Showing the editor's state

void TFOPCS::syncAfterEditor() {
    // Refreshes every control that depends on the editor's state. It is called after each editor
    // action that can change the path, the table, the add mode or the status.
    EPutDB->setText(q(editor_.databasePathText()));
    const bool enabled = editor_.editingEnabled();
    AADDp->setEnabled(enabled);
    ASubP->setEnabled(enabled);
    // The tab widget is disabled along with the add and delete actions, so no field control can be
    // changed while editing is off.
    PageC->setEnabled(enabled);
    setAddModeVisible(editor_.addMode());
    syncGroupList();
    DBGrid1->setColumnHidden(0, true);
    // Every caption shows whole, and the cells as far as the caption does not need more.
    DBGrid1->resizeColumnsToContents();
    selectCurrentRow();
    statusBar()->showMessage(q(editor_.statusText()));
}

// clear() would also empty the edit text, so the typed group name is saved and put back. loading_
// is set during the rebuild and then restored to its earlier value, so an enclosing loading
// section stays in force.
void TFOPCS::syncGroupList() {
    const bool wasLoading = loading_;
    loading_ = true;
    const QString text = CBGroup->currentText();
    CBGroup->clear();
    for (const auto& g : editor_.groupList()) {
        CBGroup->addItem(q(g));
    }
    CBGroup->setEditText(text);
    loading_ = wasLoading;
}

// Column 1 becomes the current cell because column 0 is hidden. A row of -1 means there is no
// current instrument, and the selection is cleared.
void TFOPCS::selectCurrentRow() {
    const bool wasSyncing = syncing_;
    syncing_ = true;
    const int row = editor_.currentRow();
    if (row >= 0) {
        DBGrid1->selectRow(row);
        DBGrid1->setCurrentIndex(editor_.model().index(row, 1));
    } else {
        DBGrid1->clearSelection();
    }
    syncing_ = wasSyncing;
}

void TFOPCS::setAddModeVisible(bool visible) {
    BApplay->setVisible(visible);
    BCanc->setVisible(visible);
}

// Reads every field control into one record. No checked line type gives an empty rsTip, and toUse
// is always 0 here.
InstrumentFields TFOPCS::shownFields() const {
    InstrumentFields f;
    f.grName = CBGroup->currentText().toStdString();
    f.prName = EPribName->text().toStdString();
    f.prNum = spinValue(SENumPrib);
    f.prTip = CBTipPrib->currentText().toStdString();
    f.spConn = CBTipConn->currentText().toStdString();
    f.branch = spinValue(SEUNum);
    f.uModem = CBxMod->isChecked();
    f.telef = ETnum->text().toStdString();
    f.kolP = spinValue(SEKolOpr);
    f.pNum = CBPort->currentText().toStdString();
    f.pSkor = CBSkor->currentText().toStdString();
    f.pStB = CBStopB->currentText().toStdString();
    f.pBiD = CBDataB->currentText().toStdString();
    f.pKontr = CBKontrol->currentText().toStdString();
    f.pEvents = CBParity->currentText().toStdString();
    const int rs = RGTipP->checkedId();
    f.rsTip = rs >= 0 ? lineTypes().at(static_cast<std::size_t>(rs)) : std::string();
    f.timeKm = spinValue(SEKZad);
    f.toUse = 0;
    f.zWriteB = spinValue(SEZWriteB);
    f.zReadB = spinValue(SEZReadB);
    return f;
}

// Restoring the earlier loading_ value instead of false keeps the flag set when showFields runs
// inside another loading section, such as buildPortPage.
void TFOPCS::showFields(const InstrumentFields& f) {
    const bool wasLoading = loading_;
    loading_ = true;
    CBGroup->setEditText(q(f.grName));
    EPribName->setText(q(f.prName));
    SENumPrib->setValue(f.prNum);
    chooseText(CBTipPrib, f.prTip);
    chooseText(CBTipConn, f.spConn);
    SEUNum->setValue(f.branch);
    CBxMod->setChecked(f.uModem);
    ETnum->setText(q(f.telef));
    SEKolOpr->setValue(f.kolP);
    chooseText(CBPort, f.pNum);
    chooseText(CBSkor, f.pSkor);
    chooseText(CBStopB, f.pStB);
    chooseText(CBDataB, f.pBiD);
    chooseText(CBKontrol, f.pKontr);
    chooseText(CBParity, f.pEvents);
    // An unknown line type keeps the choice shown.
    for (std::size_t i = 0; i < lineTypes().size(); ++i) {
        if (lineTypes()[i] == f.rsTip) {
            RGTipP->button(static_cast<int>(i))->setChecked(true);
        }
    }
    SEKZad->setValue(f.timeKm);
    SEZWriteB->setValue(f.zWriteB);
    SEZReadB->setValue(f.zReadB);
    loading_ = wasLoading;
}

sett::ModemFields TFOPCS::shownModemFields() const {
    sett::ModemFields m;
    m.init1 = EMStr1->text().toStdString();
    m.init2 = EMStr2->text().toStdString();
    m.useInit2 = CBInit2->isChecked();
    m.toneDialling = RGTipZv->checkedId() == 1;
    m.carrierSeconds = spinValue(SECD);
    m.attempts = spinValue(SEKPop);
    return m;
}

void TFOPCS::showModemFields(const sett::ModemFields& m) {
    const bool wasLoading = loading_;
    loading_ = true;
    EMStr1->setText(q(m.init1));
    EMStr2->setText(q(m.init2));
    CBInit2->setChecked(m.useInit2);
    // Exactly one of the two dial buttons is checked, chosen by m.toneDialling.
    RGTipZv->button(m.toneDialling ? 1 : 0)->setChecked(true);
    SECD->setValue(m.carrierSeconds);
    SEKPop->setValue(m.attempts);
    loading_ = wasLoading;
}

// Changes made while the controls are being filled by code are not sent to the editor.
void TFOPCS::fieldChanged(Column column, const QVariant& value) {
    if (!loading_) {
        editor_.changeField(column, value);
    }
}

void TFOPCS::modemChanged() {
    if (!loading_) {
        editor_.changeModemFields(shownModemFields());
    }
}

// Maps a check's target field to its control, so a failed check can focus the control it names.
QWidget* TFOPCS::widgetOf(Field field) const {
    switch (field) {
        case Field::EPribName:
            return EPribName;
        case Field::ETnum:
            return ETnum;
        case Field::SENumPrib:
            return SENumPrib;
        case Field::SEUNum:
            return SEUNum;
        case Field::SEKolOpr:
            return SEKolOpr;
        case Field::SEKZad:
            return SEKZad;
        case Field::CBTipPrib:
            return CBTipPrib;
        case Field::CBTipConn:
            return CBTipConn;
        case Field::CBGroup:
            return CBGroup;
        case Field::CBPort:
            return CBPort;
    }
    return nullptr;
}

// The Page values equal tab indices because buildWindow adds TabS1 to TabS4 in that order.
void TFOPCS::showPageOf(Field field) {
    PageC->setCurrentIndex(static_cast<int>(pageOf(field)));
}

// Only line edits get their text selected. Spin boxes and combo boxes just receive focus.
void TFOPCS::focusField(Field field, bool selectAll) {
    QWidget* w = widgetOf(field);
    w->setFocus(Qt::OtherFocusReason);
    if (selectAll) {
        if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            edit->selectAll();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Handlers

void TFOPCS::NCrtDbClick() {
    editor_.createDatabaseFile();
    syncAfterEditor();
}

// AboutPrib runs after the file is chosen, so the field tabs show an instrument of the newly
// opened table.
void TFOPCS::BEPutDBClick() {
    editor_.chooseDatabaseFile();
    syncAfterEditor();
    AboutPrib();
}

void TFOPCS::SBOpenClick() {
    editor_.setDatabasePathText(EPutDB->text().toStdString());
    editor_.openDatabase();
    syncAfterEditor();
    AboutPrib();
}

void TFOPCS::N2Click() {
    editor_.printTable(printerChooser_);
    syncAfterEditor();
}

// The modem controls are read again just before saving, so the save holds what they show. When the
// editor answers ApplyAddInstead, the new instrument is applied instead, and BApplayClick does its
// own refresh.
void TFOPCS::SaveChengExecute() {
    editor_.changeModemFields(shownModemFields());
    if (editor_.save() == InstrumentEditor::SaveOutcome::ApplyAddInstead) {
        BApplayClick();
        return;
    }
    syncAfterEditor();
}

void TFOPCS::Frm2CloseExecute() {
    if (editor_.closeWithoutSaving()) {
        // The flag is set before close(), so closeEvent does not ask again.
        closeConfirmed_ = true;
        close();
    }
}

void TFOPCS::NExitClick() {
    if (editor_.leave()) {
        closeConfirmed_ = true;
        close();
    }
}

void TFOPCS::closeEvent(QCloseEvent* event) {
    // The window's own close button asks like "Выход".
    if (!closeConfirmed_ && !editor_.leave()) {
        event->ignore();
        return;
    }
    // Once the close is confirmed, any later close event passes without asking.
    closeConfirmed_ = true;
    event->accept();
}

void TFOPCS::ADDPrExecute() {
    // Adding is refused while editing is off or while an add is already open.
    if (!editor_.editingEnabled() || editor_.addMode()) {
        return;
    }
    // The shown fields are passed in because, per newInstrumentFields, the offered values keep the
    // port settings the controls already show.
    const InstrumentFields offered = editor_.beginAdd(shownFields());
    showFields(offered);
    PageC->setCurrentWidget(TabS2);
    setAddModeVisible(true);
}

void TFOPCS::BApplayClick() {
    // When applyAdd returns false, nothing is refreshed, so add mode and the typed values stay for
    // correction.
    if (editor_.applyAdd(shownFields())) {
        syncAfterEditor();
        AboutPrib();
    }
}

void TFOPCS::BCancClick() {
    editor_.cancelAdd();
    syncAfterEditor();
    AboutPrib();
}

void TFOPCS::SubPrExecute() {
    // Deleting is refused during add mode, because TabS2 holds the unsaved new instrument.
    if (!editor_.editingEnabled() || editor_.addMode()) {
        return;
    }
    editor_.deleteCurrent();
    syncAfterEditor();
    AboutPrib();
}

void TFOPCS::BAddGrClick() {
    // Only the group list is rebuilt after adding a group; the rest of the window does not depend
    // on it.
    editor_.addGroup(CBGroup->currentText().toStdString());
    syncGroupList();
}

void TFOPCS::DBGrid1TitleClick(int column) {
    // The window is refreshed only when sortBy reports that the table was actually sorted.
    if (editor_.sortBy(column)) {
        syncAfterEditor();
    }
}

void TFOPCS::DblKPrib() {
    // A double click opens the instrument tab, except in add mode.
    if (!editor_.addMode()) {
        PageC->setCurrentWidget(TabS2);
    }
}

void TFOPCS::AboutPrib() {
    // In add mode the controls hold the new instrument and are left alone. With no current
    // instrument, the controls keep what they show.
    if (editor_.addMode()) {
        return;
    }
    if (auto fields = editor_.currentFields()) {
        showFields(*fields);
    }
}

// For the name controls, a printable key is passed to the editor's refuseReservedCharacter, and
// the key is swallowed when that returns true. For the fixed lists, every printable key is
// swallowed, while non-printable keys such as arrows and Tab still pass, so the lists remain
// usable from the keyboard.
bool TFOPCS::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QString text = key->text();
        const bool printable = !text.isEmpty() && text.at(0).isPrint();
        if (watched == EPribName || watched == CBGroup || watched == CBGroup->lineEdit()) {
            if (printable && editor_.refuseReservedCharacter(text.toStdString())) {
                return true;
            }
        } else if (qobject_cast<QComboBox*>(watched) && printable) {
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace tav::settool
