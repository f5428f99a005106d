package com.example;

// Prints the code points of each argument and of the property qv.text, so
// that what Java received can be compared whatever the output encoding.
public class Unicode {
  static String codePoints(String s) {
    if (s == null) return "null";
    StringBuilder b = new StringBuilder();
    s.codePoints().forEach(c -> b.append(b.length() == 0 ? "" : " ").append(Integer.toHexString(c)));
    return b.toString();
  }

  public static void main(String[] args) {
    for (int i = 0; i < args.length; ++i) {
      System.out.println("arg" + i + "=[" + codePoints(args[i]) + "]");
    }
    System.out.println("qv.text=[" + codePoints(System.getProperty("qv.text")) + "]");
    System.out.println("length0=" + (args.length > 0 ? args[0].length() : -1));
  }
}
