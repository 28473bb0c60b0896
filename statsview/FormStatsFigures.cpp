// The Statistics window's figures from a snapshot of the run's statistics.
#include <QSet>

#include "stats/Events.h"
#include "stats/Figures.h"
#include "statsview/FigureWidgets.h"
#include "statsview/FormStats.h"

namespace {

QString Ms(bool has, double ms) {
    return has ? QString::asprintf("%.3f ms", ms) : QStringLiteral("-");
}

QString Percent(double p) {
    return QString::asprintf("%.2f %%", p);
}

// Interrupt leaves the switch to share the last return, which also answers for a value outside the
// enumeration.
QString EndText(ping::EndReason reason) {
    switch (reason) {
        case ping::EndReason::Count:
            return QStringLiteral("Ended by count");
        case ping::EndReason::ErrorLimit:
            return QStringLiteral("Ended by error limit");
        case ping::EndReason::Interrupt:
            break;
    }
    return QStringLiteral("Stopped");
}

// A host name or an address has no blanks to wrap at: it may wrap after its dots, colons and
// dashes, at a break of no width.
QString BreakableName(const QString& name) {
    QString text;
    for (const QChar c : name) {
        text += c;
        if (c == QLatin1Char('.') || c == QLatin1Char(':') || c == QLatin1Char('-')) {
            // U+200B, a break with no width. The result is meant for display only; the caller
            // passes the plain name beside it as the value kept and read out.
            text += QChar(0x200b);
        }
    }
    return text;
}

// A figure of the table in the window's words: a number with its unit.
QString WindowText(const stats::Figure& figure, const stats::Reading& r) {
    // The first switch settles readings whose text does not depend on a unit. Real and Json
    // readings go on to the second, both taking their number from r.real.
    switch (r.kind) {
        case stats::Reading::Kind::None:
            return QStringLiteral("-");
        case stats::Reading::Kind::Count:
            return QString::number(r.count);
        case stats::Reading::Kind::Word:
            return QString::fromStdString(r.word);
        case stats::Reading::Kind::Real:
        case stats::Reading::Kind::Json:
            break;
    }
    switch (figure.unit) {
        case stats::Unit::Ms:
            return Ms(true, r.real);
        case stats::Unit::Percent:
            return Percent(r.real);
        case stats::Unit::Ratio:
            return QString::asprintf("%.4f", r.real);
        default:
            // Six significant digits, Qt's default: 1234567 would read 1.23457e+06.
            return QString::number(r.real);
    }
}

// The figures the window writes in a shape of its own (ShowOwnShapes), of several of the
// table's figures or with words of its own.
bool OwnShape(const char* name) {
    // Names here must match the table's window names. ShowSummary skips them, so each needs its
    // own SetFigure call in ShowOwnShapes or ShowDamageShapes; a name added without one would keep
    // whatever its widget showed before.
    static const QSet<QString> own = {QStringLiteral("State"),
                                      QStringLiteral("Target"),
                                      QStringLiteral("Errors"),
                                      QStringLiteral("Socket drops"),
                                      QStringLiteral("Longest outage"),
                                      QStringLiteral("Unavailable seconds"),
                                      QStringLiteral("Status codes"),
                                      QStringLiteral("Bit error rate"),
                                      QStringLiteral("Bit positions"),
                                      QStringLiteral("Offsets"),
                                      QStringLiteral("Offsets from end"),
                                      QStringLiteral("Host bad checksums")};
    return own.contains(QLatin1String(name));
}

}  // namespace

void TfrmStats::SetFigure(const QString& name, const QString& value, const QString& shown) {
    // A name without a widget is dropped before anything is stored, so FigureText stays empty for
    // it.
    QWidget* w = figures.value(name);
    if (w == nullptr) {
        return;
    }
    // Other widgets get only the stored value and the accessible name. A null shown means none was
    // given; an empty but non-null one would be displayed as empty.
    if (auto* label = dynamic_cast<statsview::FigureLabel*>(w)) {
        // A number keeps its unit on its line.
        QString text = shown.isNull() ? value : shown;
        text.replace(QStringLiteral(" %"), QStringLiteral("\u00a0%"))
            .replace(QStringLiteral(" ms"), QStringLiteral("\u00a0ms"));
        label->SetWhole(text);
    }
    figureValues.insert(name, value);
    // One text a screen reader reads whole: the caption, then the value.
    const QString spoken = name + QStringLiteral(": ") + value;
    // Setting the name announces a change to accessibility clients, so an unchanged one is left
    // alone rather than announced again at a refresh.
    if (w->accessibleName() != spoken) {
        w->setAccessibleName(spoken);
    }
}

QString TfrmStats::FigureText(const QString& name) const {
    return figureValues.value(name);
}

QString TfrmStats::FigureAccessibleText(const QString& name) const {
    const QWidget* w = figures.value(name);
    return w != nullptr ? w->accessibleName() : QString();
}

void TfrmStats::ShowSummary(const stats::Summary& s, const StatsRunInfo& info) {
    const stats::FigureInput in{info.header, s};
    for (const stats::Figure& f : stats::Figures()) {
        // faces is a set of bits, and kWindow picks the figures meant for this window.
        if ((f.faces & stats::kWindow) != 0 && !OwnShape(f.window)) {
            SetFigure(QLatin1String(f.window), WindowText(f, stats::Read(f, in)));
        }
    }
    ShowOwnShapes(s, info);
}

void TfrmStats::ShowOwnShapes(const stats::Summary& s, const StatsRunInfo& info) {
    const auto n = [](uint64_t v) { return QString::number(v); };
    // started is asked first, since before a run the ending reason means nothing; while one goes
    // on it is not read either.
    const QString state =
        !info.started ? QStringLiteral("No run yet")
                      : (info.running ? QStringLiteral("Running") : EndText(info.header.endedBy));
    SetFigure(QStringLiteral("State"), state);
    const QString target =
        info.started ? QString::fromLocal8Bit(info.header.target.c_str()) : QStringLiteral("-");
    SetFigure(QStringLiteral("Target"), target, BreakableName(target));
    const stats::FigureInput in{info.header, s};
    // The percentage comes from the table, so it agrees with other readers of the same entry. The
    // result is dereferenced at once: the table has to keep an entry named error_percent.
    const double errorPercent = stats::Read(*stats::FindFigure("error_percent"), in).real;
    SetFigure(QStringLiteral("Errors"),
              n(s.errors) + QStringLiteral(" (") + Percent(errorPercent) + QStringLiteral(")"));
    // Beside the loss: the host's own fault, not the path's.
    SetFigure(QStringLiteral("Socket drops"),
              s.socketDrops == 0 ? QStringLiteral("0")
                                 : QString::fromStdString(stats::SocketDropsText(s.socketDrops)));
    // The verdict line without its "acceptance: ": the row's caption says it.
    const auto judged = Judge(s, info);
    // section drops the part before the first ": " and keeps later ones: "acceptance: failed:
    // loss" would leave "failed: loss".
    SetFigure(
        QStringLiteral("Acceptance"),
        judged
            ? QString::fromStdString(stats::VerdictLine(*judged)).section(QStringLiteral(": "), 1)
            : QStringLiteral("-"));
    // Three tries lasting 1500 ms read "3 tries (1500.000 ms)"; with no outage there is nothing to
    // measure, hence the dash.
    SetFigure(QStringLiteral("Longest outage"),
              s.outages == 0
                  ? QStringLiteral("-")
                  : QString::asprintf(
                        "%llu %s (%.3f ms)", static_cast<unsigned long long>(s.longestOutageTries),
                        s.longestOutageTries == 1 ? "try" : "tries", s.longestOutageMs));
    const stats::SecondsFigures& sec = s.seconds;
    SetFigure(QStringLiteral("Unavailable seconds"),
              n(sec.unavailable) +
                  (sec.unavailableNow ? QStringLiteral(", unavailable now") : QString()));
    QStringList codes;
    for (const auto& [code, count] : s.statusCodes) {
        codes << QStringLiteral("%1 x%2").arg(code).arg(count);
    }
    // One code a line: they are long numbers.
    SetFigure(QStringLiteral("Status codes"),
              codes.isEmpty() ? QStringLiteral("-") : codes.join(QStringLiteral(", ")),
              codes.isEmpty() ? QStringLiteral("-") : codes.join(QLatin1Char('\n')));
    ShowDamageShapes(s, info);
}

void TfrmStats::ShowDamageShapes(const stats::Summary& s, const StatsRunInfo& info) {
    const auto n = [](uint64_t v) { return QString::number(v); };
    const auto& c = s.corruption;
    QString ber = QStringLiteral("-");
    // With no bits compared there is no rate at all. Otherwise a rate not measured is given as its
    // upper bound: 0.000047 over 64000 bits reads "< 4.7e-05 (95 %) over 64000 bits".
    if (s.bitsCompared != 0) {
        ber = s.berMeasured ? QString::asprintf("%.1e", s.bitErrorRate)
                            : QString::asprintf("< %.1e (95 %%)", s.bitErrorRateUpper95);
        ber += QStringLiteral(" over %1 bits").arg(s.bitsCompared);
    }
    // Wrapped between its words only, never inside "< 4.7e-05" or "(95 %)".
    QString berShown = ber;
    // Only the "<" is bound here; SetFigure binds the percent sign.
    berShown.replace(QStringLiteral("< "), QStringLiteral("<\u00a0"));
    SetFigure(QStringLiteral("Bit error rate"), ber, berShown);
    // The bars draw the counts; the text built below carries the same eight numbers to the
    // accessible name.
    barsBitPositions->SetCounts(c.bitPositions);
    QStringList bits;
    for (int i = 0; i < 8; ++i) {
        bits << QStringLiteral("bit %1: %2").arg(i).arg(c.bitPositions[static_cast<size_t>(i)]);
    }
    SetFigure(QStringLiteral("Bit positions"), bits.join(QStringLiteral(", ")));
    // A short list: the most frequent offsets are what tells a stuck bit from noise.
    const auto offsetList = [](const std::vector<std::pair<uint32_t, uint64_t>>& list) {
        constexpr size_t kOffsetsShown = 6;
        QStringList shown;
        // Takes from the front without sorting, so the list has to come most frequent first. Nine
        // offsets give six entries and "...", six give no dots.
        for (size_t i = 0; i < list.size() && i < kOffsetsShown; ++i) {
            shown << QStringLiteral("%1 x%2").arg(list[i].first).arg(list[i].second);
        }
        if (list.size() > kOffsetsShown) {
            shown << QStringLiteral("...");
        }
        return shown.isEmpty() ? QStringLiteral("-") : shown.join(QStringLiteral(", "));
    };
    SetFigure(QStringLiteral("Offsets"), offsetList(c.offsets));
    SetFigure(QStringLiteral("Offsets from end"), offsetList(c.offsetsFromEnd));
    const std::optional<uint64_t> host = info.header.hostChecksumErrors;
    QString hostText = host ? n(*host) : QStringLiteral("-");
    // An absent count stays a dash and a zero stays 0; the remark needs a count above zero, for
    // otherwise there is nothing it could explain.
    if (host.value_or(0) != 0 && info.header.datagramSocket) {
        hostText += QStringLiteral(" (counted as lost on this socket kind)");
    }
    SetFigure(QStringLiteral("Host bad checksums"), hostText);

    // Each arg fills the lowest marker left, so the calls must keep this order. The percent sign
    // that Percent brings in is followed by a comma, so the last call does not take it for a
    // marker.
    const QString headline =
        s.tries == 0 ? QStringLiteral("No probes yet")
                     : QStringLiteral("%1 of %2 ok, %3 errors, loss %4, %5 corrupt replies")
                           .arg(s.ok)
                           .arg(s.tries)
                           .arg(s.errors)
                           .arg(Percent(s.lossPercent))
                           .arg(c.replies);
    SetFigure(QStringLiteral("Summary"), headline);
}
