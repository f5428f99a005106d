package quvelta.component;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The component's own checks, run by CTest with the build's JDK: the launch-properties reader,
 * the choice of the newest version folder, and a whole run in the spawned form (hand-over
 * written to its file, nothing printed unless asked). Exits 1 at the first failed check.
 */
public final class ComponentTest {
  private static int failures;

  private ComponentTest() {}

  static void check(boolean ok, String what) {
    if (!ok) {
      System.err.println("FAILED: " + what);
      failures++;
    }
  }

  static Path propertiesFile(Path dir, String... items) throws Exception {
    Path file = dir.resolve("QVLaunchProperties-1-0");
    Files.write(file, String.join("\0", items).getBytes(StandardCharsets.UTF_8));
    return file;
  }

  public static void main(String[] args) throws Exception {
    Path dir = Files.createTempDirectory("qv-component-test");

    // Pairs at NUL bytes; a key whose value was empty (the writer leaves the value out) reads
    // with the next key as its value, as the native side writes it, and a last key alone as "".
    Map<String, String> props = Component.readProperties(
        propertiesFile(dir, "qvstat_a", "1", "qvstat_b", "x\u00fc", "qvdyna_alone"));
    check(props.get("qvstat_a").equals("1"), "first pair");
    check(props.get("qvstat_b").equals("x\u00fc"), "UTF-8 value");
    check(props.get("qvdyna_alone").equals(""), "last key without value");
    check(Component.splitFields(new byte[0]).isEmpty(), "empty file has no fields");
    check(Component.splitFields("a\0\0b".getBytes(StandardCharsets.UTF_8))
            .equals(List.of("a", "", "b")), "empty field kept between NULs");

    // The newest version by number, not by name; bundles, other names and bad numbers skipped.
    Path master = Files.createDirectory(dir.resolve("master"));
    for (String name : new String[] {"Quvelta-App-9-complete", "Quvelta-App-10-complete",
                                     "Quvelta-App-99-complete.plugin", "Quvelta-App-x-complete",
                                     "Quvelta-Other-50-complete", "Quvelta-App-"}) {
      Files.createDirectory(master.resolve(name));
    }
    Set<Long> none = Component.setAside(null);
    check(Component.newestVersionFolder(master, "App", none).getFileName().toString()
            .equals("Quvelta-App-10-complete"), "newest by number");
    check(Component.newestVersionFolder(master, "None", none) == null, "no version");
    // A version pulled or set aside is passed over; what does not read as a version is ignored.
    Set<Long> skip = Component.setAside("3 10 x");
    check(skip.equals(Set.of(3L, 10L)), "set-aside versions read");
    check(Component.newestVersionFolder(master, "App", skip).getFileName().toString()
            .equals("Quvelta-App-9-complete"), "the set-aside newest is passed over");
    check(Component.newestVersionFolder(master, "App", Component.setAside("9 10")) == null,
        "nothing when every version is set aside");

    // A whole spawned run: the hand-over goes to the file, standard output stays empty.
    Path app = master.resolve("Quvelta-App-10-complete");
    Files.write(app.resolve("QuveltaLaunch"), new byte[] {'6', 0});
    Path component = Files.createDirectory(master.resolve("Quvelta-Quvelta-1-complete"));
    Path launch = propertiesFile(component, "qvstat_app_name", "App", "qvstat_app_dir",
        component.toString());
    Path handOver = dir.resolve("handover");
    System.setProperty(Component.HANDOVER_FILE_PROPERTY, handOver.toString());
    PrintStream stdout = System.out;
    ByteArrayOutputStream captured = new ByteArrayOutputStream();
    System.setOut(new PrintStream(captured, true, "UTF-8"));
    try {
      Component.main(new String[] {launch.toString(), "user-arg"});
    } finally {
      System.setOut(stdout);
    }
    check(captured.size() == 0, "quiet unless asked, printed: " + captured);
    check(Files.readString(handOver).equals(app + "\n"), "hand-over file names the folder");
    check(System.getProperty(Component.HANDOVER_PROPERTY) == null, "no property when spawned");

    // In-process: the hand-over is the system property.
    System.clearProperty(Component.HANDOVER_FILE_PROPERTY);
    Component.main(new String[] {launch.toString()});
    check(app.toString().equals(System.getProperty(Component.HANDOVER_PROPERTY)),
        "hand-over property names the folder");

    try (java.util.stream.Stream<Path> walk = Files.walk(dir)) {
      walk.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
    }
    if (failures > 0) System.exit(1);
    System.out.println("component checks passed");
  }
}
