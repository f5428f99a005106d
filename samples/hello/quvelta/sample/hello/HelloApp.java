package quvelta.sample.hello;

import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * The sample application: greets, says which runtime runs it and what it was given, and ends.
 * Its last argument before the wrapper's own is the launch-properties file; when the system
 * property "sample.hello.out" names a file, the greeting is also written there.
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
    String out = System.getProperty("sample.hello.out");
    if (out != null && !out.isEmpty()) {
      Files.writeString(Paths.get(out), greeting + "\n");
    }
  }
}
