package quvelta.sample.hello;

import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * The sample application: greets, says which runtime runs it and what it was given, and ends.
 * It gets exactly the arguments it was packaged with and those its user gave; the wrapper's
 * launch properties are in the file named by the system property "quvelta.launch_properties".
 * When the system property "sample.hello.out" names a file, the greeting is also written there.
 */
public final class HelloApp {
  private HelloApp() {}

  public static void main(String[] args) throws Exception {
    String greeting = "Hello from the Quvelta sample application";
    System.out.println("[HelloApp] " + greeting);
    System.out.println("[HelloApp] Java " + System.getProperty("java.version") + " from "
        + System.getProperty("java.home"));
    System.out.println("[HelloApp] Running on thread '" + Thread.currentThread().getName()
        + "'");
    for (int i = 0; i < args.length; i++) System.out.println("[HelloApp] arg " + i + ": " + args[i]);
    System.out.println("[HelloApp] Launch properties in "
        + System.getProperty("quvelta.launch_properties"));
    String out = System.getProperty("sample.hello.out");
    if (out != null && !out.isEmpty()) {
      Files.writeString(Paths.get(out), greeting + "\n");
    }
  }
}
