package quvelta.component;

import java.nio.file.Paths;
import java.util.Map;

/**
 * The runtime compatibility test: run by the wrapper with a Java runtime found on the machine,
 * before that runtime is copied and used. Exit status 72 means compatible.
 *
 * <p>A runtime is compatible when it implements Java 11 or later. The dynamic property
 * "refuse_system_runtime" with the value "true" makes the test refuse every runtime.
 */
public final class Compatibility {
  static final int COMPATIBLE = 72;
  static final int INCOMPATIBLE = 1;

  private Compatibility() {}

  public static void main(String[] args) throws Exception {
    Map<String, String> props =
        args.length > 0 ? Component.readProperties(Paths.get(args[0])) : Map.of();
    int feature = Runtime.version().feature();
    System.out.println("[Compatibility] Java " + System.getProperty("java.version") + " at "
        + System.getProperty("java.home"));
    boolean refused = "true".equals(props.get("qvdyna_refuse_system_runtime"));
    boolean compatible = feature >= 11 && !refused;
    System.out.println("[Compatibility] " + (compatible ? "compatible" : "not compatible"));
    System.exit(compatible ? COMPATIBLE : INCOMPATIBLE);
  }
}
