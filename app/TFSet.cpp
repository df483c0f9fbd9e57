/*
 * Builds the settings dialog's two tabs and moves values both ways between its widgets and the
 * TFSetLogic member. The constructor lays out the widgets, wires the buttons, calls LoadN on the
 * logic and then show_, which copies logic_.fields and logic_.mqtt into the widgets. collect
 * copies the widgets back into the logic. It runs before each path button's handler, and in
 * closeEvent ahead of FormClose, so the logic acts on what the user has typed. The settingPass_
 * flag marks changes to CBPass made by the code, so its toggled handler does not treat them as
 * user clicks.
 */
#include "app/TFSet.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace tav {

namespace {
// Converts for the widgets; fromStdString reads the bytes as UTF-8.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}
}  // namespace

TFSet::TFSet(ServerShell& shell, QWidget* parent) : QDialog(parent), logic_(shell) {
    setWindowTitle("Настройки программы");
    // Modeless: the dialog stays open beside the main window instead of blocking it.
    setModal(false);
    auto* outer = new QVBoxLayout(this);
    auto* tabs = new QTabWidget(this);
    outer->addWidget(tabs);
    auto* general = new QWidget(tabs);
    tabs->addTab(general, "Общие");
    // mqttPage creates only the MQTT widgets, so building it before the general page's widgets
    // does not matter.
    tabs->addTab(mqttPage(), "MQTT");
    auto* layout = new QVBoxLayout(general);
    layout->addWidget(new QLabel("Путь к таблице настроек", this));
    auto* row1 = new QHBoxLayout;
    ENPut = new QLineEdit(this);
    auto* BEPutDB = new QPushButton("...", this);
    BEPutDB->setToolTip("Настройка путей доступа к таблицам баз данных");
    row1->addWidget(ENPut);
    row1->addWidget(BEPutDB);
    layout->addLayout(row1);
    layout->addWidget(new QLabel("Путь к файлу подключения", this));
    auto* row2 = new QHBoxLayout;
    EFPut = new QLineEdit(this);
    auto* BEPutF = new QPushButton("...", this);
    row2->addWidget(EFPut);
    row2->addWidget(BEPutF);
    layout->addLayout(row2);
    auto* frame = new QGroupBox("Настройки приборов", this);
    auto* inner = new QVBoxLayout(frame);
    CBNastrP = new QCheckBox("принимать настройки", frame);
    inner->addWidget(CBNastrP);
    inner->addWidget(new QLabel("с периодичностью, сек", frame));
    CBPer = new QComboBox(frame);
    CBPer->setEditable(true);
    // The list offers the fixed choices, but the box is editable, so any text can be typed;
    // collect passes that text on unchecked as periodText.
    for (const char* p : TFSetLogic::kPeriods) {
        CBPer->addItem(p);
    }
    // Only the text shown while building; show_ at the end of the constructor replaces it with the
    // loaded periodText.
    CBPer->setCurrentText("300");
    inner->addWidget(CBPer);
    layout->addWidget(frame);
    CBActivV = new QCheckBox(
        "Передавать серверу  данные только по приборам с активными переменными", this);
    layout->addWidget(CBActivV);
    CBPass = new QCheckBox("Использовать пароль", this);
    layout->addWidget(CBPass);
    auto* passwordRow = new QHBoxLayout;
    auto* changePassword = new QPushButton("Сменить пароль...", this);
    changePassword->setObjectName("BChangePass");
    DefaultPassNote = new QLabel("Используется пароль по умолчанию: смените его.", this);
    DefaultPassNote->setObjectName("DefaultPassNote");
    DefaultPassNote->setStyleSheet("color: #B02020");
    passwordRow->addWidget(changePassword);
    passwordRow->addWidget(DefaultPassNote, 1);
    layout->addLayout(passwordRow);
    // The warning is re-evaluated after the logic has handled the password change, so it hides
    // once the default password is no longer in use.
    connect(changePassword, &QPushButton::clicked, this, [this] {
        logic_.changePassword();
        DefaultPassNote->setVisible(logic_.defaultPasswordInUse());
    });
    CBLegacyQuality =
        new QCheckBox("Качество \"хорошее\" для всех значений OPC (для старых клиентов)", this);
    CBLegacyQuality->setToolTip(
        "Значения неотвечающих и неопрашиваемых приборов тоже передаются с качеством 192");
    layout->addWidget(CBLegacyQuality);
    layout->addStretch();
    auto* close = new QPushButton("Закрыть", this);
    outer->addWidget(close);

    connect(close, &QPushButton::clicked, this, &QWidget::close);
    // collect first, so the logic sees every edit made so far. show_ afterwards displays whatever
    // the logic changed, such as paths and hints. Because show_ rewrites every widget from the
    // logic, skipping collect would throw away unsaved edits in all fields, not only the path.
    connect(BEPutDB, &QPushButton::clicked, this, [this] {
        collect();
        logic_.BEPutDBClick();
        show_();
    });
    connect(BEPutF, &QPushButton::clicked, this, [this] {
        collect();
        logic_.BEPutFClick();
        show_();
    });
    // The logic decides the state the box should show. Setting that state raises toggled again,
    // and the guard makes that second call return at once. For example, if a tick makes
    // CBPassClick return false, the box is unticked without calling the logic a second time.
    connect(CBPass, &QCheckBox::toggled, this, [this](bool marked) {
        if (settingPass_) {
            return;
        }
        const bool shown = logic_.CBPassClick(marked);
        settingPass_ = true;
        CBPass->setChecked(shown);
        settingPass_ = false;
    });
    // LoadN runs before the first show_, so the widgets open with the stored values rather than
    // the ones set while building.
    logic_.LoadN();
    show_();
}

QWidget* TFSet::mqttPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    CBMqttEnabled = new QCheckBox("Публиковать значения на брокер MQTT", page);
    layout->addWidget(CBMqttEnabled);
    auto* form = new QFormLayout;
    // Each edit is parented to the page, so it is deleted with it; the tooltip literals are read
    // as UTF-8.
    const auto line = [page](const char* tip) {
        auto* edit = new QLineEdit(page);
        edit->setToolTip(QString::fromUtf8(tip));
        return edit;
    };
    EMqttHost = line("Имя или адрес брокера");
    form->addRow("Брокер", EMqttHost);
    SMqttPort = new QSpinBox(page);
    // QSpinBox::setValue clamps to this range, so a stored port of 0 shows as 1, and collect then
    // writes 1 back.
    SMqttPort->setRange(1, 65535);
    form->addRow("Порт", SMqttPort);
    EMqttPrefix = line("Первые уровни всех тем: <префикс>/<площадка>/<ветвь>/<переменная>");
    form->addRow("Префикс тем", EMqttPrefix);
    EMqttSite = line("Пусто: имя компьютера");
    // The placeholder shows the host name that an empty site stands for.
    EMqttSite->setPlaceholderText(q(mqtt::hostName()));
    form->addRow("Площадка", EMqttSite);
    CBMqttQoS = new QComboBox(page);
    // The item index equals the QoS level, so show_ and collect pass it through without any
    // conversion.
    CBMqttQoS->addItems({"0", "1", "2"});
    form->addRow("QoS", CBMqttQoS);
    EMqttClientId = line("Пусто: tav847-<площадка>");
    form->addRow("Идентификатор клиента", EMqttClientId);
    EMqttUser = line("Пусто: без имени пользователя");
    form->addRow("Пользователь", EMqttUser);
    EMqttPasswordFile = line("Файл, в котором только пароль; доступ только владельцу (chmod 600)");
    form->addRow("Файл пароля", EMqttPasswordFile);
    EMqttCAFile = line("Задан: соединение по TLS, сертификат брокера проверяется по этому CA");
    form->addRow("Сертификат CA", EMqttCAFile);
    EMqttCertFile = line("Сертификат клиента (TLS), вместе с ключом");
    form->addRow("Сертификат клиента", EMqttCertFile);
    EMqttKeyFile = line("Ключ клиента (TLS); доступ только владельцу (chmod 600)");
    form->addRow("Ключ клиента", EMqttKeyFile);
    SMqttKeepAlive = new QSpinBox(page);
    // Keep-alive is clamped the same way, to between 5 and 65535 seconds.
    SMqttKeepAlive->setRange(5, 65535);
    SMqttKeepAlive->setSuffix(" с");
    form->addRow("Keep-alive", SMqttKeepAlive);
    layout->addLayout(form);
    CBMqttAllowWrites = new QCheckBox("Принимать запись значений через MQTT (…/set)", page);
    CBMqttAllowWrites->setToolTip(
        "Ограничьте право публикации в темы …/set списками доступа (ACL) брокера");
    layout->addWidget(CBMqttAllowWrites);
    layout->addWidget(new QLabel("Изменения действуют после перезапуска программы.", page));
    layout->addStretch();
    return page;
}

// Copies the logic's values into the widgets. CBPass is set inside the settingPass_ guard so that
// loading it never calls CBPassClick.
void TFSet::show_() {
    ENPut->setText(q(logic_.fields.dataDirPath));
    ENPut->setToolTip(q(logic_.ENPutHint));
    EFPut->setText(q(logic_.fields.dataLinkPath));
    EFPut->setToolTip(q(logic_.EFPutHint));
    CBNastrP->setChecked(logic_.fields.useTime);
    CBActivV->setChecked(logic_.fields.onlyActiveVar);
    CBPer->setCurrentText(q(logic_.fields.periodText));
    CBLegacyQuality->setChecked(logic_.fields.legacyQuality);
    DefaultPassNote->setVisible(logic_.defaultPasswordInUse());
    settingPass_ = true;
    CBPass->setChecked(logic_.fields.usePassword);
    settingPass_ = false;
    const mqtt::MqttSettings& m = logic_.mqtt;
    CBMqttEnabled->setChecked(m.enabled);
    EMqttHost->setText(q(m.host));
    SMqttPort->setValue(m.port);
    EMqttPrefix->setText(q(m.prefix));
    EMqttSite->setText(q(m.site));
    CBMqttQoS->setCurrentIndex(m.qos);
    EMqttClientId->setText(q(m.clientId));
    EMqttUser->setText(q(m.user));
    EMqttPasswordFile->setText(q(m.passwordFile));
    EMqttCAFile->setText(q(m.caFile));
    EMqttCertFile->setText(q(m.certFile));
    EMqttKeyFile->setText(q(m.keyFile));
    SMqttKeepAlive->setValue(m.keepAlive);
    CBMqttAllowWrites->setChecked(m.allowWrites);
}

// The path and period fields are stored as typed, but the MQTT text fields are trimmed first: "
// host " is stored as "host".
void TFSet::collect() {
    logic_.fields.dataDirPath = ENPut->text().toStdString();
    logic_.fields.dataLinkPath = EFPut->text().toStdString();
    logic_.fields.useTime = CBNastrP->isChecked();
    logic_.fields.onlyActiveVar = CBActivV->isChecked();
    logic_.fields.periodText = CBPer->currentText().toStdString();
    logic_.fields.usePassword = CBPass->isChecked();
    logic_.fields.legacyQuality = CBLegacyQuality->isChecked();
    mqtt::MqttSettings& m = logic_.mqtt;
    const auto text = [](const QLineEdit* edit) { return edit->text().trimmed().toStdString(); };
    m.enabled = CBMqttEnabled->isChecked();
    m.host = text(EMqttHost);
    m.port = SMqttPort->value();
    m.prefix = text(EMqttPrefix);
    m.site = text(EMqttSite);
    m.qos = CBMqttQoS->currentIndex();
    m.clientId = text(EMqttClientId);
    m.user = text(EMqttUser);
    m.passwordFile = text(EMqttPasswordFile);
    m.caFile = text(EMqttCAFile);
    m.certFile = text(EMqttCertFile);
    m.keyFile = text(EMqttKeyFile);
    m.keepAlive = SMqttKeepAlive->value();
    m.allowWrites = CBMqttAllowWrites->isChecked();
}

// Every close, by the button, the title bar or Esc, collects the widgets and calls FormClose
// before the window is accepted as closed.
void TFSet::closeEvent(QCloseEvent* event) {
    collect();
    logic_.FormClose();
    event->accept();
}

// close() goes through closeEvent, so Esc saves too. QDialog::reject then sets the result to
// Rejected.
void TFSet::reject() {
    close();  // through closeEvent, which saves
    QDialog::reject();
}

}  // namespace tav
