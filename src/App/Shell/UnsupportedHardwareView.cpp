/*
 * Builds a static notice of an icon, a title and a wrapped message, held in the middle by equal
 * stretches above and below.
 */
#include "App/Shell/UnsupportedHardwareView.h"

#include "DesignSystem/Icons.h"
#include "DesignSystem/OrvikTheme.h"
#include "Platform/PlatformText.h"
#include "Views/Shared/PlainLabel.h"

#include <QLabel>
#include <QVBoxLayout>

UnsupportedHardwareView::UnsupportedHardwareView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("UnsupportedHardwareView"));
    setMinimumSize(640, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(16);
    layout->addStretch(1);

    auto* symbol = new QLabel(this);
    // The colour and the pixel ratio are resolved once, here, while the labels below are given a
    // callable that returns their colour.
    symbol->setPixmap(Icons::pixmap(QStringLiteral("cpu"), OrvikTheme::textSecondary.resolve(this), 56,
                                    devicePixelRatioF(), 1.25));
    symbol->setAlignment(Qt::AlignCenter);
    layout->addWidget(symbol);

    auto* title = new PlainLabel(
        PlatformText::text(QStringLiteral("Apple Silicon Required")), OrvikTheme::font(17, QFont::DemiBold),
        [] { return OrvikTheme::textPrimary; }, this);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    auto* message = new PlainLabel(
        PlatformText::text(
            QStringLiteral("Orvik Local runs language models on-device with MLX, which requires an "
                           "Apple Silicon Mac (M1 or later). This Mac's processor is not supported.")),
        OrvikTheme::body(), [] { return OrvikTheme::textSecondary; }, this);
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    // At the minimum width of 640 the margins leave 560, so the cap of 420 keeps the lines shorter
    // than the window would allow.
    message->setMaximumWidth(420);
    // This centres the label itself; its own alignment only centres the lines inside it.
    layout->addWidget(message, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}
