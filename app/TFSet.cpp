#include "app/TFSet.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tav {

namespace {
QString q(const std::string& s) {
    return QString::fromStdString(s);
}
}  // namespace

TFSet::TFSet(ServerShell& shell, QWidget* parent) : QDialog(parent), logic_(shell) {
    setWindowTitle("Настройки программы");
    setModal(false);
    auto* layout = new QVBoxLayout(this);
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
    for (const char* p : TFSetLogic::kPeriods) {
        CBPer->addItem(p);
    }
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
    connect(changePassword, &QPushButton::clicked, this, [this] {
        logic_.changePassword();
        DefaultPassNote->setVisible(logic_.defaultPasswordInUse());
    });
    CBLegacyQuality =
        new QCheckBox("Качество \"хорошее\" для всех значений OPC (для старых клиентов)", this);
    CBLegacyQuality->setToolTip(
        "Значения неотвечающих и неопрашиваемых приборов тоже передаются с качеством 192");
    layout->addWidget(CBLegacyQuality);
    auto* close = new QPushButton("Закрыть", this);
    layout->addWidget(close);

    connect(close, &QPushButton::clicked, this, &QWidget::close);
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
    connect(CBPass, &QCheckBox::toggled, this, [this](bool marked) {
        if (settingPass_) {
            return;
        }
        const bool shown = logic_.CBPassClick(marked);
        settingPass_ = true;
        CBPass->setChecked(shown);
        settingPass_ = false;
    });
    logic_.LoadN();
    show_();
}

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
}

void TFSet::collect() {
    logic_.fields.dataDirPath = ENPut->text().toStdString();
    logic_.fields.dataLinkPath = EFPut->text().toStdString();
    logic_.fields.useTime = CBNastrP->isChecked();
    logic_.fields.onlyActiveVar = CBActivV->isChecked();
    logic_.fields.periodText = CBPer->currentText().toStdString();
    logic_.fields.usePassword = CBPass->isChecked();
    logic_.fields.legacyQuality = CBLegacyQuality->isChecked();
}

void TFSet::closeEvent(QCloseEvent* event) {
    collect();
    logic_.FormClose();
    event->accept();
}

void TFSet::reject() {
    close();  // through closeEvent, which saves
    QDialog::reject();
}

}  // namespace tav
