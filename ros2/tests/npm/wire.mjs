// robot-ros2's messages through Foxglove's ROS 2 CDR reader and writer, with the Humble and
// Jazzy definitions of @foxglove/rosmsg-msgs-common.
//   node wire.mjs decode FILE   FILE: {"name": "hex of one sample", ...} as the test peer took
//                               them; every message must decode to what the driver sent
//   node wire.mjs encode        prints {"twist": hex, "twistStamped": hex}, ROS-encoded
import { readFileSync } from "node:fs";
import { ros2humble, ros2jazzy } from "@foxglove/rosmsg-msgs-common";
import { MessageReader, MessageWriter } from "@foxglove/rosmsg2-serialization";

// The definition of `type` followed by every type it uses, as the reader and writer want them.
function definitions(distro, type) {
  const out = [];
  const seen = new Set();
  const visit = (name) => {
    if (seen.has(name)) return;
    seen.add(name);
    const def = distro[name];
    if (!def) throw new Error(`no definition of ${name}`);
    out.push(def);
    for (const f of def.definitions) if (f.isComplex) visit(f.type);
  };
  visit(type);
  return out;
}

const failures = [];
const expect = (what, ok, got) => {
  if (!ok) failures.push(`${what}: got ${JSON.stringify(got)}`);
};
const near = (what, got, want, tol = 1e-6) =>
  expect(`${what} = ${want}`, typeof got === "number" && Math.abs(got - want) <= tol, got);
const equal = (what, got, want) => expect(`${what} = ${JSON.stringify(want)}`, got === want, got);
const wallClock = (what, stamp) =>
  expect(`${what} is wall-clock time`, stamp.sec > 1.6e9 && stamp.nanosec < 1e9, stamp);

// The robot stands still at the origin of the default room, sonar on, battery 13.0 V.
const checks = {
  odom: ["nav_msgs/Odometry", (m) => {
    wallClock("odom stamp", m.header.stamp);
    equal("odom frame", m.header.frame_id, "odom");
    equal("odom child", m.child_frame_id, "base_link");
    near("odom x", m.pose.pose.position.x, 0);
    near("odom w", m.pose.pose.orientation.w, 1);
    equal("odom pose covariance length", m.pose.covariance.length, 36);
    near("odom covariance xx", m.pose.covariance[0], 1e-3);
    near("odom twist", m.twist.twist.linear.x, 0);
  }],
  tf: ["tf2_msgs/TFMessage", (m) => {
    equal("tf count", m.transforms.length, 1);
    equal("tf parent", m.transforms[0].header.frame_id, "odom");
    equal("tf child", m.transforms[0].child_frame_id, "base_link");
    near("tf w", m.transforms[0].transform.rotation.w, 1);
  }],
  tf_static: ["tf2_msgs/TFMessage", (m) => {
    equal("tf_static count", m.transforms.length, 16);
    equal("tf_static child 0", m.transforms[0].child_frame_id, "sonar_0");
    equal("tf_static parent", m.transforms[0].header.frame_id, "base_link");
    // Sonar 0 looks left from 130 mm left of the front sonars' centre, 80 mm ahead.
    near("sonar_0 x", m.transforms[0].transform.translation.x, 0.08, 1e-9);
    near("sonar_0 y", m.transforms[0].transform.translation.y, 0.13, 1e-9);
    near("sonar_0 yaw", 2 * Math.atan2(m.transforms[0].transform.rotation.z,
                                       m.transforms[0].transform.rotation.w), Math.PI / 2, 1e-9);
  }],
  battery_state: ["sensor_msgs/BatteryState", (m) => {
    near("voltage", m.voltage, 13.0, 1e-5);
    expect("percentage is NaN (not measured)", Number.isNaN(m.percentage), m.percentage);
    equal("present", m.present, true);
    equal("cell_voltage", m.cell_voltage.length, 0);
    equal("location", m.location, "");
  }],
  sonar: ["sensor_msgs/PointCloud2", (m) => {
    equal("cloud frame", m.header.frame_id, "base_link");
    equal("cloud height", m.height, 1);
    equal("cloud width", m.width, 16);
    equal("cloud fields", m.fields.map((f) => `${f.name}:${f.offset}:${f.datatype}:${f.count}`).join(),
          "x:0:7:1,y:4:7:1,z:8:7:1");
    equal("cloud point_step", m.point_step, 12);
    equal("cloud data", m.data.length, 16 * 12);
    equal("cloud dense", m.is_dense, true);
    const view = new DataView(m.data.buffer, m.data.byteOffset, m.data.byteLength);
    near("sonar 0 point y (the wall 2 m to the left)", view.getFloat32(4, true), 2.0, 0.01);
  }],
  diagnostics: ["diagnostic_msgs/DiagnosticArray", (m) => {
    equal("diagnostics count", m.status.length, 1);
    equal("diagnostics name", m.status[0].name, "robot-ros2: robot");
    equal("diagnostics hardware", m.status[0].hardware_id, "robot-sim");
    const kv = Object.fromEntries(m.status[0].values.map((v) => [v.key, v.value]));
    equal("diagnostics connected", kv.connected, "true");
  }],
};
const range = (variance) => (m) => {
  equal("range frame", m.header.frame_id, "sonar_0");
  equal("radiation", m.radiation_type, 0);
  near("range", m.range, 1.87, 0.01);
  near("max_range", m.max_range, 5.0);
  if (variance) near("variance", m.variance, 0);
};

function decode(file) {
  const samples = JSON.parse(readFileSync(file, "utf8"));
  const runs = [];
  for (const [distroName, distro] of [["humble", ros2humble], ["jazzy", ros2jazzy]]) {
    for (const [name, [type, check]] of Object.entries(checks)) runs.push([distroName, distro, name, type, check]);
  }
  runs.push(["humble", ros2humble, "range_humble", "sensor_msgs/Range", range(false)]);
  runs.push(["jazzy", ros2jazzy, "range_jazzy", "sensor_msgs/Range", range(true)]);
  for (const [distroName, distro, name, type, check] of runs) {
    const hex = samples[name];
    if (hex === undefined) {
      failures.push(`${name}: no sample`);
      continue;
    }
    const bytes = Buffer.from(hex, "hex");
    const before = failures.length;
    // Plain CDR, little-endian; the options' low bits count the padding at the end.
    equal(`${name} encapsulation`, hex.slice(0, 4), "0001");
    const padding = bytes[3] & 3;
    const reader = new MessageReader(definitions(distro, type));
    try {
      check(reader.readMessage(bytes));
      // Humble's Range is Jazzy's without `variance`: each must use every byte of its own.
      const left = bytes.length - reader.lastReadByteLength();
      expect(`${name}: ${padding} bytes of padding after the message`, left === padding, left);
    } catch (e) {
      failures.push(`${name}: ${e.message}`);
    }
    for (let i = before; i < failures.length; ++i) failures[i] = `${distroName} ${failures[i]}`;
  }
  if (failures.length) {
    for (const f of failures) console.error(f);
    process.exit(1);
  }
  console.log(`decoded ${runs.length} messages`);
}

function encode() {
  const twist = { linear: { x: 0.25, y: 0, z: 0 }, angular: { x: 0, y: 0, z: 0.5 } };
  const stamped = { header: { stamp: { sec: 1, nanosec: 2 }, frame_id: "base_link" }, twist };
  const hex = (type, msg) =>
    Buffer.from(new MessageWriter(definitions(ros2humble, type)).writeMessage(msg)).toString("hex");
  console.log(JSON.stringify({
    twist: hex("geometry_msgs/Twist", twist),
    twistStamped: hex("geometry_msgs/TwistStamped", stamped),
  }));
}

if (process.argv[2] === "decode") decode(process.argv[3]);
else if (process.argv[2] === "encode") encode();
else {
  console.error("usage: node wire.mjs decode FILE | encode");
  process.exit(2);
}
