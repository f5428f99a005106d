package com.quvelta.probe;

import java.util.ArrayList;
import java.util.List;

/**
 * The component's runtime compatibility class: answers with the exit status named by the
 * dynamic property "compat_answer" (72, "compatible", when there is none) and reports the
 * runtime it ran on to the file named by "compat_report", when given.
 */
public final class Compat {
  public static void main(String[] args) throws Exception {
    LaunchProperties props = LaunchProperties.read(args[0]);
    String report = props.get("qvdyna_compat_report", null);
    if (report != null) {
      List<String> lines = new ArrayList<>();
      lines.add("javaHome=" + System.getProperty("java.home", ""));
      lines.add("jreName=" + props.get("qvstat_jre_name", ""));
      for (int i = 0; i < args.length; i++) lines.add("arg." + i + "=" + args[i]);
      LaunchProperties.writeReport(report, lines);
    }
    System.exit(Integer.parseInt(props.get("qvdyna_compat_answer", "72")));
  }
}
