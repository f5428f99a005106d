package com.example;

public class Exit3 {
  public static void main(String[] args) {
    System.out.println("exiting with 3");
    System.out.flush();
    System.exit(3);
  }
}
