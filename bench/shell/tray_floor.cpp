// The least a Qt status-bar program holds in memory: a tray icon with a tooltip and a menu of
// about the node menu's size, nothing else (no network, no threads of its own). The idle
// benchmark runs it beside the application under the same tray host, so the application's
// resident memory reads against what the toolkit alone takes on this machine.
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  {
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x0b, 0xda, 0x51));
    p.drawEllipse(8, 8, 48, 48);
  }
  QSystemTrayIcon tray{QIcon(pixmap)};
  QMenu menu;
  menu.addAction("Node is Running")->setEnabled(false);
  menu.addSeparator();
  for (const char* text : {"Stop", "Restart", "Remove Cluster"}) menu.addAction(text);
  QMenu* workloads = menu.addMenu("Workloads");
  for (int i = 0; i < 6; ++i) workloads->addAction(QString("Workload %1").arg(i + 1));
  for (const char* text :
       {"Ports", "Registry Caches", "Set API Key", "Rename Node", "Check for Updates",
        "Open Dashboard", "Show Logs", "Send Feedback", "About", "Quit"})
    menu.addAction(text);
  menu.addAction("Start at Login")->setCheckable(true);
  tray.setContextMenu(&menu);
  tray.setToolTip("Vexa Node: Running");
  tray.show();
  return app.exec();
}
