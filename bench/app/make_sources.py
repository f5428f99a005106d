#!/usr/bin/env python3
"""Writes the Java sources of the benchmark application: a desktop
application's start in miniature. It loads a few thousand classes of its own
(panels, models, actions, renderers, spread over packages) and the Swing
classes they use, builds one window of a few hundred components, and exits
once that window has been painted.

  make_sources.py OUT [PANELS]

OUT/bench/...   the sources, OUT/sources.txt their list (for javac @file).
Each panel is one class with a model, an action, a renderer, a validator and
a settings holder of its own (six classes), and adds three components to the
window; PANELS (default 250) panels give 1500 classes and 750 components.
"""
import os
import sys

out = sys.argv[1]
panels = int(sys.argv[2]) if len(sys.argv) > 2 else 250
per_package = 50
sources = []


def write(rel, text):
    path = os.path.join(out, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    sources.append(rel)


write("bench/Panel.java", """package bench;

import javax.swing.JComponent;

/** One part of the window: what it adds and the classes behind it. */
public interface Panel {
  /** Adds the panel's components to {@code into}; returns how many. */
  int addTo(JComponent into);

  String title();
}
""")

kinds = ["button", "check", "combo", "field", "slider", "spinner", "list", "tree", "table",
         "progress", "radio", "toggle"]

for i in range(panels):
    pkg = "bench.p%02d" % (i // per_package)
    name = "Panel%03d" % i
    kind = kinds[i % len(kinds)]
    if kind == "button":
        main = "JButton main = new JButton(title()); main.addActionListener(action);"
    elif kind == "check":
        main = "JCheckBox main = new JCheckBox(title(), settings.enabled); main.addActionListener(action);"
    elif kind == "combo":
        main = ("JComboBox<String> main = new JComboBox<>(model.names());"
                " main.setRenderer(renderer); main.addActionListener(action);")
    elif kind == "field":
        main = ("JTextField main = new JTextField(settings.text, 12);"
                " main.setInputVerifier(validator); main.addActionListener(action);")
    elif kind == "slider":
        main = "JSlider main = new JSlider(0, 100, settings.level); main.setPaintTicks(true);"
    elif kind == "spinner":
        main = "JSpinner main = new JSpinner(new SpinnerNumberModel(settings.level, 0, 100, 1));"
    elif kind == "list":
        main = ("JList<String> main = new JList<>(model.names()); main.setCellRenderer(renderer);"
                " main.setVisibleRowCount(3);")
    elif kind == "tree":
        main = ("DefaultMutableTreeNode root = new DefaultMutableTreeNode(title());"
                " for (String n : model.names()) root.add(new DefaultMutableTreeNode(n));"
                " JTree main = new JTree(root); main.setVisibleRowCount(3);")
    elif kind == "table":
        main = ("JTable main = new JTable(model.rows(), new String[] {\"Name\", \"Value\"});"
                " main.setPreferredScrollableViewportSize(new java.awt.Dimension(120, 40));")
    elif kind == "progress":
        main = "JProgressBar main = new JProgressBar(0, 100); main.setValue(settings.level); main.setStringPainted(true);"
    elif kind == "radio":
        main = "JRadioButton main = new JRadioButton(title(), settings.enabled); main.addActionListener(action);"
    else:
        main = "JToggleButton main = new JToggleButton(title(), settings.enabled); main.addActionListener(action);"
    shown = "new JScrollPane(main)" if kind in ("list", "tree", "table") else "main"
    write("%s/%s.java" % (pkg.replace(".", "/"), name), """package %(pkg)s;

import java.awt.Component;
import java.awt.event.ActionEvent;
import javax.swing.*;
import javax.swing.tree.DefaultMutableTreeNode;

/** Panel %(i)d of the benchmark window (%(kind)s). */
public final class %(name)s implements bench.Panel {
  /** The panel's data, as an application's model would hold it. */
  static final class Model {
    private final String[] names;

    Model(int seed) {
      names = new String[3 + seed %% 4];
      for (int k = 0; k < names.length; k++) names[k] = "item " + seed + "." + k;
    }

    String[] names() {
      return names.clone();
    }

    Object[][] rows() {
      Object[][] rows = new Object[names.length][];
      for (int k = 0; k < names.length; k++) rows[k] = new Object[] {names[k], k * %(i)d};
      return rows;
    }
  }

  /** What the panel's control does. */
  static final class Action extends AbstractAction {
    Action() {
      super("action %(i)d");
    }

    @Override
    public void actionPerformed(ActionEvent e) {
      putValue(SHORT_DESCRIPTION, String.valueOf(e.getWhen()));
    }
  }

  /** How the panel draws its items. */
  static final class Renderer extends DefaultListCellRenderer {
    @Override
    public Component getListCellRendererComponent(
        JList<?> list, Object value, int index, boolean selected, boolean focus) {
      return super.getListCellRendererComponent(list, "#" + index + " " + value, index, selected, focus);
    }
  }

  /** Which text the panel takes. */
  static final class Validator extends InputVerifier {
    @Override
    public boolean verify(JComponent input) {
      return !(input instanceof JTextField) || ((JTextField) input).getText().length() < 64;
    }
  }

  /** The panel's settings, read as an application reads its preferences. */
  static final class Settings {
    final boolean enabled;
    final int level;
    final String text;

    Settings(int seed) {
      enabled = seed %% 2 == 0;
      level = seed %% 101;
      text = Integer.toHexString(seed * 2654435761L > 0 ? seed : -seed);
    }
  }

  private final Model model = new Model(%(i)d);
  private final Action action = new Action();
  private final Renderer renderer = new Renderer();
  private final Validator validator = new Validator();
  private final Settings settings = new Settings(%(i)d);

  @Override
  public String title() {
    return "%(kind)s %(i)d";
  }

  @Override
  public int addTo(JComponent into) {
    JPanel box = new JPanel(new java.awt.FlowLayout(java.awt.FlowLayout.LEFT, 2, 1));
    box.setBorder(BorderFactory.createTitledBorder(title()));
    %(main)s
    main.setToolTipText("panel %(i)d");
    JLabel label = new JLabel("%(name)s");
    label.setLabelFor(main);
    box.add(label);
    box.add(%(shown)s);
    into.add(box);
    return 3;
  }
}
""" % {"pkg": pkg, "name": name, "i": i, "kind": kind, "main": main,
           "shown": shown})

registry = ",\n".join("      new bench.p%02d.Panel%03d()" % (i // per_package, i)
                      for i in range(panels))
write("bench/Panels.java", """package bench;

/** Every panel of the window, in the order they are shown. */
final class Panels {
  private Panels() {}

  static Panel[] all() {
    return new Panel[] {
%s
    };
  }
}
""" % registry)

write("bench/SwingBench.java", """package bench;

import java.awt.BorderLayout;
import java.awt.Graphics;
import java.awt.GridLayout;
import java.lang.management.ManagementFactory;
import javax.swing.*;

/**
 * The benchmark application: builds its window on the event thread, and
 * once the window has been painted for the first time prints what it holds
 * and exits with status 0.
 */
public final class SwingBench {
  private SwingBench() {}

  public static void main(String[] args) {
    SwingUtilities.invokeLater(SwingBench::show);
  }

  private static void show() {
    JFrame frame = new JFrame("Swing benchmark");
    frame.setDefaultCloseOperation(WindowConstants.EXIT_ON_CLOSE);
    JMenuBar menus = new JMenuBar();
    for (String name : new String[] {"File", "Edit", "View", "Tools", "Help"}) {
      JMenu menu = new JMenu(name);
      for (int k = 0; k < 8; k++) menu.add(new JMenuItem(name + " item " + k));
      menus.add(menu);
    }
    frame.setJMenuBar(menus);
    Panel[] panels = Panels.all();
    int[] components = {0};
    JTabbedPane tabs = new JTabbedPane();
    int perTab = 50;
    for (int t = 0; t * perTab < panels.length; t++) {
      JPanel page = new JPanel(new GridLayout(0, 5));
      for (int p = t * perTab; p < Math.min(panels.length, (t + 1) * perTab); p++) {
        components[0] += panels[p].addTo(page);
      }
      tabs.addTab("Page " + (t + 1), new JScrollPane(page));
    }
    // The first tab is what the user sees: every component is made, the
    // first page is laid out and painted.
    JPanel content = new JPanel(new BorderLayout()) {
      private boolean painted;

      @Override
      protected void paintChildren(Graphics g) {
        super.paintChildren(g);
        if (painted) return;
        painted = true;
        SwingUtilities.invokeLater(() -> {
          long classes = ManagementFactory.getClassLoadingMXBean().getTotalLoadedClassCount();
          System.out.println("shown: " + panels.length + " panels, " + components[0]
              + " components, " + classes + " classes loaded");
          System.exit(0);
        });
      }
    };
    content.add(new JToolBar(), BorderLayout.NORTH);
    content.add(tabs, BorderLayout.CENTER);
    content.add(new JLabel("ready"), BorderLayout.SOUTH);
    frame.setContentPane(content);
    frame.setSize(1200, 900);
    frame.setVisible(true);
  }
}
""")

with open(os.path.join(out, "sources.txt"), "w") as f:
    f.write("\n".join(os.path.join(os.path.abspath(out), s) for s in sources) + "\n")
