// The program's one window: the log pane, the buffer and effect group boxes and the row of
// thirteen keys, at the fixed places layout.h gives. Every handler serves a
// group of like controls and tells the senders apart by the low byte of their tag.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;
class DestructionWatch;
class TAdvToolButton;
class TMemo;

class TfmMain : public QWidget {
    Q_OBJECT

public:
    static constexpr int kKeyCount = 13;
    static constexpr int kEffectBoxCount = 9;

    // Sets fmMain before anything else, builds the controls and shows them; FormCreate
    // runs from the event loop once the window has been painted.
    explicit TfmMain(QWidget* parent = nullptr);
    ~TfmMain() override;

    // Appends text as a new last line of the log; a carriage return in it stays part of
    // the line (it does not break it).
    void addLogLine(const QString& text);
    // The log's lines as they stand (the user may have edited them).
    QStringList logLines() const;

    // Each effect box shows whether its effect is attached now.
    void syncEffectChecks();

    // The event handlers.
    void FormCreate(QObject* sender);
    void FormClose(QObject* sender);
    void FormKeyDown(QObject* sender, std::uint16_t& key, Qt::KeyboardModifiers shift);
    void FormKeyUp(QObject* sender, std::uint16_t& key, Qt::KeyboardModifiers shift);
    void btnPlayDo3MouseDown(QObject* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift);
    void btnPlayDo3MouseUp(QObject* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift);
    void cbFxChorusClick(QObject* sender);
    void Button12Click(QObject* sender);

    // The controls, named as everywhere else in the program.
    TMemo* Memo1 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* lblBufferLen = nullptr;
    QPushButton* Button12 = nullptr;
    QPushButton* Button13 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QCheckBox* cbFxChorus = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QCheckBox* CheckBox3 = nullptr;
    QCheckBox* CheckBox4 = nullptr;
    QCheckBox* CheckBox5 = nullptr;
    QCheckBox* CheckBox6 = nullptr;
    QCheckBox* CheckBox7 = nullptr;
    QCheckBox* CheckBox8 = nullptr;
    QCheckBox* CheckBox9 = nullptr;
    TAdvToolButton* btnPlayDo3 = nullptr;
    TAdvToolButton* btnPlayDod3 = nullptr;
    TAdvToolButton* btnPlayRe3 = nullptr;
    TAdvToolButton* btnPlayRed3 = nullptr;
    TAdvToolButton* btnPlayMi3 = nullptr;
    TAdvToolButton* btnPlayFa3 = nullptr;
    TAdvToolButton* btnPlayFad3 = nullptr;
    TAdvToolButton* btnPlaySol3 = nullptr;
    TAdvToolButton* btnPlaySold3 = nullptr;
    TAdvToolButton* btnPlayLa3 = nullptr;
    TAdvToolButton* btnPlayLad3 = nullptr;
    TAdvToolButton* btnPlaySi3 = nullptr;
    TAdvToolButton* btnPlayDo4 = nullptr;

    // The same controls by tag.
    std::array<QCheckBox*, kEffectBoxCount> effectBoxes{};
    std::array<TAdvToolButton*, kKeyCount> keys{};

signals:
    // FormCreate has run: the output is open, or has failed to open.
    void outputOpened();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void createLog();
    void createBufferBox();
    void createEffectBox();
    void createKeys();
    void setTabOrder();
    // Runs FormCreate, once, and starts the timers that follow the output.
    void openOutput();

    bool closed_ = false;
    bool outputStarted_ = false;
    // Asks the output controller about once a second how the output fares.
    QTimer* healthTimer_ = nullptr;
    // Closes the window the ordinary way when another X client destroys it.
    std::unique_ptr<DestructionWatch> destructionWatch_;
};

// The window, set as soon as its construction begins and cleared when it is destroyed.
extern TfmMain* fmMain;

// The tag that tells a sender apart: the property "Tag" of any control.
int TagOf(const QObject* control);
