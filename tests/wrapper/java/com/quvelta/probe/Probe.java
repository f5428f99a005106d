package com.quvelta.probe;

import java.util.ArrayList;
import java.util.List;

/**
 * The component's main class in the wrapper's tests: reports what it received (its arguments,
 * the launch properties, its JVM options and how it was started) to the file named by the
 * dynamic property "probe_report".
 */
public final class Probe {
  public static void main(String[] args) throws Exception {
    List<String> lines = new ArrayList<>();
    lines.add("command=" + ProcessHandle.current().info().command().orElse("?"));
    lines.add("pid=" + ProcessHandle.current().pid());
    lines.add("opt=" + System.getProperty("qv.probe.opt", ""));
    lines.add("lso=" + System.getProperty("qv.probe.lso", ""));
    lines.add("maxMemory=" + Runtime.getRuntime().maxMemory());
    lines.add("javaHome=" + System.getProperty("java.home", ""));
    for (int i = 0; i < args.length; i++) lines.add("arg." + i + "=" + args[i]);
    LaunchProperties props = LaunchProperties.read(args[0]);
    for (String[] pair : props.pairs) lines.add("prop." + pair[0] + "=" + pair[1]);
    String report = props.get("qvdyna_probe_report", null);
    if (report == null) report = props.get("qvstat_app_dir", ".") + "/probe-report.txt";
    LaunchProperties.writeReport(report, lines);
  }
}
