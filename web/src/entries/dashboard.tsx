import { createRoot } from "react-dom/client";
import "../styles/fonts.css";

const el = document.getElementById("root");
if (!el) throw new Error("missing root element #root");
createRoot(el).render(<main>Tarn-Monitor</main>);
