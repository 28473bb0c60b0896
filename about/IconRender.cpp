// Build step: the program's icon as pixmaps at the sizes a window's icon is handed to the window
// system in, drawn as the toolkit's icon engine draws the scalable picture. Start-up then copies
// four small images instead of loading the picture's engine and drawing it four times.
//
// Usage: korvander_icon_render PICTURE OUTPUT_DIR SIZE...
// Writes OUTPUT_DIR/korvander-SIZE.argb: SIZE x SIZE premultiplied ARGB32 pixels, row by row, in
// this machine's byte order (the program is built for the machine that runs this step).
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PICTURE OUTPUT_DIR SIZE...\n", argv[0]);
        return 2;
    }
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "%s: cannot read the picture %s\n", argv[0], argv[1]);
        return 1;
    }
    const QDir out(QString::fromLocal8Bit(argv[2]));
    for (int i = 3; i < argc; ++i) {
        const int side = std::atoi(argv[i]);
        QSize size = renderer.defaultSize();
        size.scale(side, side, Qt::KeepAspectRatio);
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(0);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        // The engine's own pixels, so the window system gets what the picture would give it; no
        // decoding at start.
        const QString file = out.filePath(QStringLiteral("korvander-%1.argb").arg(side));
        QFile pixels(file);
        const auto bytes = static_cast<qint64>(image.sizeInBytes());
        if (image.size() != QSize(side, side) || image.bytesPerLine() != side * 4 ||
            !pixels.open(QIODevice::WriteOnly) ||
            pixels.write(reinterpret_cast<const char*>(image.constBits()), bytes) != bytes) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file));
            return 1;
        }
    }
    return 0;
}
