#pragma once

// The frame both model cards share: a rounded surface with a hairline border around a column of
// parts 8 apart, padded 16 on every edge, as wide as the list makes it.

#include "DesignSystem/DynamicColor.h"

#include <QWidget>
#include <functional>
#include <memory>

class QVBoxLayout;

// Where the cards read the machine's installed memory from (the system, or a scene's figure).
using PhysicalMemorySource = std::shared_ptr<std::function<quint64()>>;
PhysicalMemorySource systemPhysicalMemory();

class ModelCardFrame : public QWidget {
    Q_OBJECT

public:
    explicit ModelCardFrame(QWidget* parent = nullptr);

protected:
    QVBoxLayout* column() const { return m_column; }
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_column;
};

// A symbol followed by a short text in the caption font, both in one colour.
class SymbolText : public QWidget {
    Q_OBJECT

public:
    SymbolText(QString symbol, QString text, ColorSource color, QWidget* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    QString m_text;
    ColorSource m_color;
};
