package com.example;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.StandardCopyOption;

/**
 * Reports how it was started, one "name=value" line each, into the file named by the system
 * property "report.out": its arguments, the class path and command java would have set, the
 * launch-properties file, how many frames are on the stack in main, which loaders it sees and
 * whether the component's classes are visible. With "report.security" set it first installs a
 * SecurityManager (its policy must grant this jar what it does). "report.end" = "throw" or
 * "exitN" chooses how it ends.
 */
public final class Report {
  private Report() {}

  public static void main(String[] args) throws Exception {
    int frames = new Throwable().getStackTrace().length;
    if (System.getProperty("report.security") != null) {
      System.setSecurityManager(new SecurityManager());
      System.setProperty("report.after", "set");
    }
    StringBuilder b = new StringBuilder();
    for (int i = 0; i < args.length; i++) b.append("arg ").append(i).append('=').append(args[i]).append('\n');
    for (String key : new String[] {"java.class.path", "sun.java.command", "quvelta.launch_properties",
                                    "report.option", "report.after", "quvelta.program"}) {
      b.append(key).append('=').append(System.getProperty(key)).append('\n');
    }
    b.append("frames=").append(frames).append('\n');
    ClassLoader system = ClassLoader.getSystemClassLoader();
    b.append("loader=").append(Report.class.getClassLoader() == system ? "system" : "other").append('\n');
    b.append("context=")
        .append(Thread.currentThread().getContextClassLoader() == system ? "system" : "other")
        .append('\n');
    String component;
    try {
      Class.forName("quvelta.component.Component");
      component = "visible";
    } catch (ClassNotFoundException e) {
      component = "hidden";
    }
    b.append("component=").append(component).append('\n');
    // The component's updates API, which the application sees without it
    // being on its class path: the version folder it reports.
    String updates;
    try {
      updates = String.valueOf(
          Class.forName("quvelta.component.Updates").getMethod("startedFrom").invoke(null));
    } catch (ReflectiveOperationException e) {
      updates = "hidden";
    }
    b.append("updates=").append(updates).append('\n');
    String out = System.getProperty("report.out");
    if (out != null) {
      File partial = new File(out + ".partial");
      Files.write(partial.toPath(), b.toString().getBytes(StandardCharsets.UTF_8));
      Files.move(partial.toPath(), new File(out).toPath(), StandardCopyOption.REPLACE_EXISTING);
    }
    String end = System.getProperty("report.end", "");
    if (end.equals("throw")) throw new IllegalStateException("asked to throw");
    if (end.startsWith("exit")) System.exit(Integer.parseInt(end.substring(4)));
  }
}
